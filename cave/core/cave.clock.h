/*
 * The framework's clock: seconds since the family started (CAVEGetTime, in
 * the public header, reads it too).
 */
#ifndef KAVREL_CAVE_CLOCK_H
#define KAVREL_CAVE_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since the framework started; the first call sets the start. */
float CAVEGetFrameTime(void);
/* The same clock at full precision, for the swap log. */
double CAVEFrameClock(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_CLOCK_H */
