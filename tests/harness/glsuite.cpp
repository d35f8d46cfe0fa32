// The GL context a suite of tests shares, on a virtual X server of its own.
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <memory>

namespace harness {

namespace {

std::unique_ptr<Xvfb> suiteServer;
std::unique_ptr<GLContext> suiteContext;

} // namespace

void GLSuite::start()
{
    if (!xvfbAvailable())
        return;
    suiteServer = std::make_unique<Xvfb>("640x480x24");
    suiteContext = std::make_unique<GLContext>(suiteServer->display());
}

void GLSuite::stop()
{
    suiteContext.reset();
    suiteServer.reset();
}

bool GLSuite::current()
{
    return suiteContext && suiteContext->current();
}

std::string GLSuite::error()
{
    return suiteContext ? suiteContext->error() : "no virtual X server";
}

std::string GLSuite::display()
{
    return suiteServer ? suiteServer->display() : "";
}

} // namespace harness
