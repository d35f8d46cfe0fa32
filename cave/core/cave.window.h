/*
 * What the lower floors ask of this process's window (its size, the
 * screen's, its events), answered by the display floor, which installs the
 * answers when the family is configured and when a window opens.  Null
 * where the display floor is not in use: no window, no screen, no events.
 */
#ifndef KAVREL_CAVE_WINDOW_H
#define KAVREL_CAVE_WINDOW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CAVE_WINDOW_HOOKS_ST {
    void (*GetWindowSize)(int *width, int *height);
    void (*GetWindowGeometry)(int *x, int *y, int *width, int *height);
    int (*GetScreenWidth)(void);
    int (*GetScreenHeight)(void);
    /* The window's X id, 0 while it is not open. */
    unsigned long (*XWindow)(void);
    /* Takes the window's waiting events: keys, buttons, the pointer, the
     * dial box. */
    void (*CheckEvents)(void);
    /* Drops the input events, keeping the window's own notices. */
    void (*DiscardEvents)(void);
} CAVE_WINDOW_HOOKS_ST;

extern const CAVE_WINDOW_HOOKS_ST *CAVEWindowHooks;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_WINDOW_H */
