/* A program of your own on the TKX kit: starts the motion library, moves
 * axis 1 by 2000 pulses, waits until it stands, prints its position and shuts
 * down. Exits 0 when the axis arrived, 1 otherwise.
 *
 * Only the installed kit is needed: the public headers and libraries, and a
 * card host serving the kit folder (tkxsim serve --cards FILE &, then
 * tkxsim wait). When AXC_Init fails, the kit's log says why: run with
 * TKX_LOG=stderr. An AXC_Init of -8 (an axis left moving) is met as the
 * README's troubleshooting says: AXC_Exit, then AXC_Init again. */
#include <stdio.h>
#include <time.h>

#include <tkx/ravik.h>

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(void) {
    const int32_t axis = 1;
    const double distance = 2000.0; /* pulses */
    int32_t rc = AXC_Init();
    if (rc == -8) {
        /* The set-up of the cards was refused, most often because an axis
         * still moves (a program was killed, or ended without AXC_Exit). The
         * library stays started: AXC_Exit stops every moving axis of the
         * cards at once, then the start-up is tried once more. */
        fprintf(stderr, "AXC_Init: -8 (card set-up refused; an axis may still move): "
                        "stopping the axes with AXC_Exit and starting again\n");
        AXC_Exit();
        rc = AXC_Init();
    }
    if (rc != 0) {
        fprintf(stderr, "AXC_Init failed: %d (the kit's log says why: set TKX_LOG=stderr)\n", (int)rc);
        return 1;
    }
    printf("%d card(s), %d axes\n", (int)AXC_GetBoardNum(), (int)AXC_GetMaxAxe());

    double start = 0.0;
    AXC_ReadActualPosition(axis, &start);
    /* 10000 pulses/s, accelerating and decelerating at 100000 pulses/s^2,
     * trapezoid profile (jerk 0). */
    rc = AXC_MoveRelative(axis, distance, 10000.0, 100000.0, 100000.0, 0.0);
    if (rc != 0) {
        fprintf(stderr, "AXC_MoveRelative failed: %d\n", (int)rc);
        AXC_Exit();
        return 1;
    }
    AxisStatusFlags flags = {0};
    for (int waited = 0; waited < 10000; waited += 10) {
        pause_ms(10);
        if (AXC_ReadStatus(axis, &flags) == 0 && flags.motionDone) break;
    }
    double end = 0.0;
    AXC_ReadActualPosition(axis, &end);
    printf("axis %d moved from %.0f to %.0f\n", (int)axis, start, end);
    AXC_Exit();
    return (flags.motionDone && end - start == distance) ? 0 : 1;
}
