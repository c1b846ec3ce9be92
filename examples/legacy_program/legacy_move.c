/* A program of your own on the legacy API of the TKX kit: starts the kit
 * (auto_set, init_board), moves axis 1 by 1000 pulses at a constant speed,
 * waits until it stands, reads its position and status word and shuts down.
 * Exits 0 when the axis arrived, 1 otherwise.
 *
 * Only the installed kit is needed: the public headers and libraries, and a
 * card host serving the kit folder (tkxsim serve --cards FILE). When a call
 * fails, the kit's log says why: run with TKX_LOG=stderr. */
#include <stdio.h>
#include <time.h>

#include <tkx/sendra.h>

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(void) {
    const int32_t axis = 1;
    const double distance = 1000.0; /* pulses */
    const int32_t axes = auto_set();
    if (axes <= 0) {
        fprintf(stderr, "auto_set failed: %d (the kit's log says why: set TKX_LOG=stderr)\n", (int)axes);
        return 1;
    }
    const int32_t cards = init_board();
    if (cards <= 0) {
        fprintf(stderr, "init_board failed: %d\n", (int)cards);
        exit_set();
        return 1;
    }
    printf("%d card(s), %d axes, %d-bit program\n", (int)cards, (int)axes, (int)(8 * sizeof(void*)));

    double start = 0.0;
    get_abs_pos(axis, &start);
    /* con_ moves run at the axis's constant speed, without ramps. */
    set_conspeed(axis, 5000.0);
    if (con_pmove(axis, distance) != 0) {
        fprintf(stderr, "con_pmove failed\n");
        exit_set();
        return 1;
    }
    int32_t done = 1; /* check_done: 0 motion done, 1 moving, -1 failure */
    for (int waited = 0; waited < 10000 && done == 1; waited += 10) {
        pause_ms(10);
        done = check_done(axis);
    }
    double end = 0.0;
    get_abs_pos(axis, &end);
    printf("axis %d moved from %.0f to %.0f, status word 0x%08x\n", (int)axis, start, end,
           (unsigned)check_status(axis));
    exit_set();
    return (done == 0 && end - start == distance) ? 0 : 1;
}
