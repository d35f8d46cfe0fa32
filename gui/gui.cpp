/*
 * Brackets overlay drawing between two calls that must be paired: BeginDraw pushes one attribute
 * group and two matrices, and EndDraw pops the same three, leaving nothing behind on the stacks.
 */
#include "gui/gui.h"

#include <GL/gl.h>

CGui::CGui(int id) : CWidget(id) {}

void CGui::Draw(int, int) {}

void CGui::BeginDraw(int width, int height)
{
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT);
    glBindTexture(GL_TEXTURE_2D, 0);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
}

void CGui::EndDraw()
{
    glPopAttrib();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}
