/* Ravik: the motion library (AXC_*, Product_*). */
#ifndef TKX_RAVIK_H
#define TKX_RAVIK_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_RAVIK)
#define RAVIK_API TKX_DLL_EXPORT
#else
#define RAVIK_API TKX_DLL_IMPORT
#endif

/* Per-axis arguments of the multi-axis, linear and multi-stop operations,
 * passed by value. Entry k belongs to the k-th axis of the call; callers fill
 * the entries beyond the axis count with 0. */
typedef struct MultiParam {
    double dValue[8];  /* positions, distances, velocities, accelerations, ... */
    int32_t iValue[8]; /* axis numbers, home modes, directions */
} MultiParam;

TKX_STATIC_ASSERT(sizeof(MultiParam) == 96, "MultiParam is 96 bytes");
TKX_STATIC_ASSERT(offsetof(MultiParam, dValue) == 0, "MultiParam.dValue");
TKX_STATIC_ASSERT(offsetof(MultiParam, iValue) == 64, "MultiParam.iValue");

/* The decoded state of an axis (AXC_ReadStatus); each byte 0 or 1. */
typedef struct AxisStatusFlags {
    uint8_t errorStop;      /* abnormal stop, alarm input or card system alarm */
    uint8_t reserved1;      /* always 0 */
    uint8_t stopping;       /* a stop is in progress */
    uint8_t homing;         /* a homing is in progress */
    uint8_t motionDone;     /* stands, no move being issued, not driven by the handwheel */
    uint8_t positionMoving; /* a point or linear move is in progress */
    uint8_t velocityMoving; /* a continuous move is in progress */
} AxisStatusFlags;

TKX_STATIC_ASSERT(sizeof(AxisStatusFlags) == 7, "AxisStatusFlags is 7 bytes");
TKX_STATIC_ASSERT(offsetof(AxisStatusFlags, stopping) == 2, "AxisStatusFlags.stopping");
TKX_STATIC_ASSERT(offsetof(AxisStatusFlags, motionDone) == 4, "AxisStatusFlags.motionDone");
TKX_STATIC_ASSERT(offsetof(AxisStatusFlags, velocityMoving) == 6, "AxisStatusFlags.velocityMoving");

/* The inputs and homing state of an axis (AXC_ReadAxisInfo); each byte 0 or 1.
 * Bytes 3 and 4 are left as the caller had them. */
typedef struct AxisInfoFlags {
    uint8_t origin;        /* origin input */
    uint8_t positiveLimit; /* positive limit input */
    uint8_t negativeLimit; /* negative limit input */
    uint8_t unused3[2];    /* not written */
    uint8_t reserved5[4];  /* always 0 */
    uint8_t homeDone;      /* a homing of the axis completed */
    uint8_t alarm;         /* alarm input */
} AxisInfoFlags;

TKX_STATIC_ASSERT(sizeof(AxisInfoFlags) == 11, "AxisInfoFlags is 11 bytes");
TKX_STATIC_ASSERT(offsetof(AxisInfoFlags, unused3) == 3, "AxisInfoFlags.unused3");
TKX_STATIC_ASSERT(offsetof(AxisInfoFlags, reserved5) == 5, "AxisInfoFlags.reserved5");
TKX_STATIC_ASSERT(offsetof(AxisInfoFlags, homeDone) == 9, "AxisInfoFlags.homeDone");
TKX_STATIC_ASSERT(offsetof(AxisInfoFlags, alarm) == 10, "AxisInfoFlags.alarm");

/* The trigger description of the touch-probe exports, passed by value. w[2]:
 * 0 or 1, a trigger option; w[3]: a trigger option (nonzero sets it); w[4]: 1
 * or 2, the latch slot (1: the latched value reads back as latch1, 2: as
 * latch2). w[0] and w[1] are carried and not used. */
typedef struct TouchProbeParam {
    uint16_t w[5];
} TouchProbeParam;

TKX_STATIC_ASSERT(sizeof(TouchProbeParam) == 10, "TouchProbeParam is 10 bytes");
TKX_STATIC_ASSERT(offsetof(TouchProbeParam, w) == 0, "TouchProbeParam.w");

TKX_EXTERN_C_BEGIN

/* Raw register access. Results: 0 success; -1 bad axis or card number (or no
 * cards known), axis register above 0xFFFF, or a null value pointer; -2 the
 * driver-package client failed; -6 the register mutex was not obtained within
 * 2 ms (writes only). No initialisation test, nothing logged. */
RAVIK_API int32_t TKX_CALL AXC_ReadAxisReg(int32_t axis, uint32_t reg, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteAxisReg(int32_t axis, uint32_t reg, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadCardReg(int32_t card, uint32_t reg, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteCardReg(int32_t card, uint32_t reg, uint32_t value);

/* Start-up and shutdown. AXC_Init: 0 started; 1 already started; -1 the
 * driver-package client did not open: no card host serves the kit folder, or
 * the cards are a set it refuses (dials that do not run from 0 without a gap,
 * each once; more than 5 cards, or more than 4 axis cards); -2 the service
 * client did not open; -3 the register mutex was not created; -4 the card
 * count or a card record was not read, or the count lies outside 1..5; -5 a
 * card's firmware type differs from its physical type; -6 a bad, duplicate or
 * misplaced dial number (the I/O card's dial below an axis card's), or cards
 * that do not form a valid set (more than 32 axes); -7 the
 * work thread did not start (every failure from -1 to -7 leaves nothing open);
 * -8 the register set-up of a card or axis failed (the library stays started).
 * AXC_Exit: 0, -1 the driver-package client did not close, -2 the service
 * client did not close (every step is done in any case). */
RAVIK_API int32_t TKX_CALL AXC_Init(void);
RAVIK_API int32_t TKX_CALL AXC_Exit(void);

/* Axis signal and encoder configuration. Results: 0; -1 not started; -2 a
 * value out of range or a wrong card number; -3 a wrong axis number (or a
 * card failure folded into it); -4 refused by admission; -6 the card could
 * not be accessed; -7 the card core answered -2. */
RAVIK_API int32_t TKX_CALL AXC_SetOutMode(int32_t axis, uint32_t mode, uint32_t reserved);
RAVIK_API int32_t TKX_CALL AXC_SetDir(int32_t axis, int32_t dir);
RAVIK_API int32_t TKX_CALL AXC_EnableEl(int32_t axis, uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_EnableOrg(int32_t axis, uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_EnableAlm(int32_t axis, uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_SetElLogic(int32_t axis, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_SetOrgLogic(int32_t axis, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_SetAlmLogic(int32_t axis, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_EnableSysAlm(int32_t card, uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_SetSysAlmLogic(int32_t card, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_CheckSysAlarm(int32_t card, uint32_t* alarm);
RAVIK_API int32_t TKX_CALL AXC_SetPosition(int32_t axis, uint8_t which, double position);
RAVIK_API int32_t TKX_CALL AXC_SetEncoderMode(int32_t axis, uint32_t mode, uint32_t multiple,
                                              uint32_t reserved, uint32_t direction);
RAVIK_API int32_t TKX_CALL AXC_GetEncoder(int32_t axis, int32_t* count);
RAVIK_API int32_t TKX_CALL AXC_SetEncoder(int32_t axis, int32_t count);

/* Speed limit and parameters. Results: 0; -1 not started; -2 a value out of
 * range; -3 a wrong axis number; -6 the card could not be accessed.
 * AXC_SetMaxSpeed: the maximum velocity (above 1e-9 pulses/s) from which the
 * speed multiplier of the axis's moves is derived; a move's velocity is
 * capped at it. Parameters: 9 the maximum velocity (100000 after AXC_Init),
 * 20 the start velocity of point, velocity and homing moves (1 after
 * AXC_Init), both stored in the library and written as any finite number;
 * 18 the position counter, read from the card (read only). */
RAVIK_API int32_t TKX_CALL AXC_SetMaxSpeed(int32_t axis, double maxSpeed);
RAVIK_API int32_t TKX_CALL AXC_WriteParameter(int32_t axis, uint32_t param, double value);
RAVIK_API int32_t TKX_CALL AXC_ReadParameter(int32_t axis, uint32_t param, double* value);

/* Servo signals of an axis (not on card types 20, 24 and 25, which refuse
 * with -4, except the two output reads). Results as above, and -4 refused by
 * admission. AXC_EnableServoInput and AXC_SetServoInputLogic set the enable
 * and logic (0 or 1) of both the in-position and the servo-ready input;
 * AXC_ReadAxisINP and AXC_ReadAxisSRDY give 0 while the input is not
 * enabled, else its register bit (0 while the input is on) XOR the logic:
 * with logic 0 an input that is on reads 0, with logic 1 it reads 1. The
 * servo-on and reset outputs (value 0 or 1; 1 switches the output on) read
 * back the value last written; AXC_Init of a card whose keep flag is clear
 * clears their register bits, which switches them on (read back 1). */
RAVIK_API int32_t TKX_CALL AXC_EnableServoInput(int32_t axis, uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_SetServoInputLogic(int32_t axis, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisINP(int32_t axis, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisSRDY(int32_t axis, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteAxisRST(int32_t axis, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_WriteAxisSERVEON(int32_t axis, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisRST(int32_t axis, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisSERVEON(int32_t axis, uint32_t* value);

/* Digital and analog inputs and outputs of a card (card 1..AXC_GetBoardNum).
 * Results: 0; -1 not started; -2 a card number or value out of range; -4
 * refused (a conflicting write of the same card, or a card type without
 * analog inputs); -6 the card could not be accessed.
 * Levels: the physical input words (general inputs, axis signal inputs) and
 * the output words are active low, a 0 bit is on; the axis status bits
 * (AXC_ReadAxisStatus, AXC_ReadAxisInfo, AXC_CheckSysAlarm) are 1 while the
 * input is active. The physical status reads give the words as they are;
 * AXC_ReadDigitalInput and AXC_ReadByte give the bit XOR its logic, so an
 * input that is on reads 0 with logic 0 and 1 with logic 1; the origin,
 * limit and alarm states of the special input reads are 1 while enabled and
 * active (INP, SRDY and the alarm pair: the bit XOR its logic). The README
 * has the table of every word.
 * General input numbers (AXC_ReadDigitalInput, AXC_SetInputLogic): 1..32 the
 * general inputs, 33..64 and 65..96 the axis signal inputs of positions 1-4
 * and 5-8 (a signal enabled as an axis input reads 0); logic 1 inverts an
 * input. Byte numbers of AXC_ReadByte: 1..4 general inputs, 5..8 and 9..12
 * the signal inputs. Four-axis cards (types 20, 52) have numbers up to 64
 * and bytes up to 8. Outputs 1..32 and output bytes 1..4 (value 0..255) are
 * active low as the register holds them: AXC_WriteDigitalOutput with 1
 * switches an output on and AXC_ReadDigitalOutput then reads 0. Analog
 * channels: 1..2 on type 20, 1..4 on types 24 and 25; other types -4.
 * Special inputs: AXC_ReadSpecialInput gives the effective states of one
 * card half (1 or 2) in register layout (7 bits per axis: origin, positive
 * and negative limit, alarm, fifth input, in-position, servo ready; bits 30,
 * 31 the system alarm pair); AXC_ReadDigitalSpecialInput one of them
 * (1..64); the physical status reads give the raw registers. The output
 * state of a card is kept per process: two processes that write outputs of
 * one card can undo each other's bits. */
RAVIK_API int32_t TKX_CALL AXC_ReadByte(int32_t card, int32_t byteNo, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadDigitalOutput(int32_t card, int32_t bitNo, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadDigitalInput(int32_t card, int32_t bitNo, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_SetInputLogic(int32_t card, int32_t bitNo, uint32_t logic);
RAVIK_API int32_t TKX_CALL AXC_WriteDigitalOutput(int32_t card, int32_t bitNo, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_WriteByte(int32_t card, int32_t byteNo, int32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadOutputByte(int32_t card, int32_t byteNo, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadAnalogInput(int32_t card, int32_t channel, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInput(int32_t card, int32_t half, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadDigitalSpecialInput(int32_t card, int32_t bitNo,
                                                       uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInputPhysicalStatus(int32_t card, int32_t half,
                                                              uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadInputPhysicalStatus(int32_t card, uint32_t* value);

/* Input filters, time 0..65000 in the card's unit. General inputs are
 * filtered by group (the input number picks it: on types 24 and 25 inputs
 * 13..24, on 56 and 57 inputs 17..32 are the second group); special inputs
 * (numbering of AXC_ReadDigitalSpecialInput) one filter each, except the
 * fifth inputs, 29, 30 and every number on the input/output card. The
 * setters return 1 when the card acknowledged the setting, 0 when it did not
 * (not an error), or a negative code as above; the readers return 0 with the
 * time, or -6 when the card gave no answer. */
RAVIK_API int32_t TKX_CALL AXC_SetInputFilter(int32_t card, int32_t number, uint32_t time);
RAVIK_API int32_t TKX_CALL AXC_SetSpecialInputFilter(int32_t card, uint32_t number, uint32_t time);
RAVIK_API int32_t TKX_CALL AXC_ReadInputFilter(int32_t card, int32_t number, uint32_t* time);
RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInputFilter(int32_t card, int32_t number,
                                                      uint32_t* time);

/* Single-axis moves. Positions and distances in pulses, velocities in
 * pulses/s, accelerations and decelerations in pulses/s^2, jerk in pulses/s^3
 * (0: trapezoid, above 0: S-curve). Results: 0 started; -1 not started; -2 a
 * value out of range (a velocity must exceed 1e-9; acceleration, deceleration
 * and jerk must not be negative; an absolute position must be a 32-bit
 * counter value, a distance at most 0x7FFFFFFE pulses either way); -3 a wrong
 * axis number, or a move to a position more than 0x7FFFFFFE pulses away; -4
 * refused by admission ("Cmd run conflict" while the axis moves or runs
 * another move); -6 the card could not be accessed.
 * A -6 of a move most often means that a register write did not obtain the
 * register mutex within its wait (TKX_MUTEX_WAIT_MS, 2 ms by default), which
 * every thread and process of the kit folder takes for each register write.
 * The move did not start: its start is the last write, so the axis goes on as
 * it was (set-up registers written before are written again by the next
 * move), and calling again is safe. A program with several threads or
 * processes writing registers of the cards calls again after a short pause
 * (a few tries), keeps its register writers to fewer threads, or raises
 * TKX_MUTEX_WAIT_MS (up to 1000). "MCCP_CmdPortal return error:-1" is logged
 * with it.
 * AXC_MoveVelocity: direction +1 or -1.
 * AXC_HomeWithParameter: mode 0..3; the sign of switchVel is the search
 * direction, its magnitude the speed; homePos becomes the position counter
 * once the homing completes; zeroVel is not used. */
RAVIK_API int32_t TKX_CALL AXC_MoveAbsolute(int32_t axis, double position, double velocity,
                                            double acceleration, double deceleration,
                                            double jerk);
RAVIK_API int32_t TKX_CALL AXC_MoveRelative(int32_t axis, double distance, double velocity,
                                            double acceleration, double deceleration,
                                            double jerk);
RAVIK_API int32_t TKX_CALL AXC_MoveVelocity(int32_t axis, double velocity, double acceleration,
                                            double deceleration, double jerk, int32_t direction);
RAVIK_API int32_t TKX_CALL AXC_HomeWithParameter(int32_t axis, double homePos, uint32_t mode,
                                                 double switchVel, double zeroVel,
                                                 double acceleration);

/* Multi-axis moves and linear interpolation. n is the number of axes, 2..8;
 * entry k of each MultiParam belongs to the k-th axis (axes.iValue[k]); fill
 * the entries beyond n with 0. Results as the single-axis moves; -2 also for
 * n outside 2..8, a wrong group number or a line the card cannot run; -3 a
 * wrong or repeated axis number (lines: also an axis on another card).
 * A -6 (see the single-axis moves) is not the whole "did not start":
 * AXC_MultiMove, AXC_MultiVelocity and AXC_MultiHome start axis by axis, and
 * the axes before the failing one keep running their moves. A line leaves no
 * axis running: the members started before the failure get the immediate
 * stop, and travel at their speed until it lands. That takes the time of a
 * few register requests: well under a millisecond on a quiet machine, some
 * milliseconds on a loaded one. A stop that is refused is made again for up
 * to TKX_IO_TIMEOUT_MS (the travel then lasts as long); a member whose stop
 * is still refused then (the register mutex held all that time, as by a
 * stopped application) runs on as started. A relative line called again
 * starts from where the members stopped.
 * AXC_MultiMove: mode 0 absolute positions, 1 relative distances; each axis
 * runs its own point move with its own profile.
 * AXC_MultiVelocity: direction.iValue[k] +1 or -1.
 * AXC_MultiHome: mode.iValue[k] 0..3; switchVel.dValue[k] as in
 * AXC_HomeWithParameter; zeroVel.dValue[k] must be above 0 but is not used.
 * AXC_MoveLinear: the axes (all on one card) travel a straight line together
 * at the vector velocity; startVel 0 stands for 1.0; mode 0 absolute
 * positions, 1 relative distances. Each axis's speed override then refers to
 * its share of the vector velocity.
 * AXC_MoveLinearAbsolute, AXC_MoveLinearRelative: the same for the members of
 * interpolation group 1..16 (position.dValue[k] for the k-th member), at a
 * velocity capped at the group's maximum velocity, which is kept in the
 * group's vector profile (AXC_ReadVectorProfile). The kit fills no group
 * with members: such a move passes its checks, records the capped velocity
 * and returns 0 without moving anything. */
RAVIK_API int32_t TKX_CALL AXC_MultiMove(int32_t n, MultiParam axes, MultiParam position,
                                         MultiParam velocity, MultiParam acceleration,
                                         MultiParam deceleration, MultiParam jerk, uint32_t mode);
RAVIK_API int32_t TKX_CALL AXC_MultiVelocity(int32_t n, MultiParam axes, MultiParam velocity,
                                             MultiParam acceleration, MultiParam deceleration,
                                             MultiParam jerk, MultiParam direction);
RAVIK_API int32_t TKX_CALL AXC_MultiHome(int32_t n, MultiParam axes, MultiParam homePos,
                                         MultiParam mode, MultiParam switchVel,
                                         MultiParam zeroVel, MultiParam acceleration);
RAVIK_API int32_t TKX_CALL AXC_MoveLinear(int32_t n, MultiParam axes, MultiParam position,
                                          double startVel, double velocity, double acceleration,
                                          double deceleration, double jerk, uint32_t mode);
RAVIK_API int32_t TKX_CALL AXC_MoveLinearAbsolute(int32_t group, MultiParam position,
                                                  double velocity, double acceleration,
                                                  double deceleration, double jerk);
RAVIK_API int32_t TKX_CALL AXC_MoveLinearRelative(int32_t group, MultiParam distance,
                                                  double velocity, double acceleration,
                                                  double deceleration, double jerk);

/* Stops and speed override. The reserved arguments are not read; pass 0.
 * Multi-axis stops take n (2..8) axes from the first n entries of
 * axes.iValue; group stops the members of interpolation group 1..16.
 * Override: percent 0..10000 of the velocity of the axis's last move (0
 * pauses, 100 resumes); AXC_SetOverride refuses linear and S-curve moves,
 * AXC_SetOverride_ex homings and S-curve moves, both a standing axis. */
RAVIK_API int32_t TKX_CALL AXC_ImmediateStop(int32_t axis, int32_t reserved);
RAVIK_API int32_t TKX_CALL AXC_Stop(int32_t axis, double reserved1, double reserved2);
RAVIK_API int32_t TKX_CALL AXC_MultiImmediateStop(int32_t n, MultiParam axes, int32_t reserved);
RAVIK_API int32_t TKX_CALL AXC_MultiStop(int32_t n, MultiParam axes, MultiParam reserved1,
                                         MultiParam reserved2);
RAVIK_API int32_t TKX_CALL AXC_GroupImmediateStop(int32_t group);
RAVIK_API int32_t TKX_CALL AXC_GroupStop(int32_t group);
RAVIK_API int32_t TKX_CALL AXC_SetOverride(int32_t axis, double percent, double reserved1,
                                           double reserved2);
RAVIK_API int32_t TKX_CALL AXC_SetOverride_ex(int32_t axis, double percent, double reserved1,
                                              double reserved2);

/* Counts and axis status. AXC_GetMaxAxe and AXC_GetBoardNum return the axis
 * and card counts (or -1 before AXC_Init). The others return 0 and write their
 * outputs, or a negative code and leave them untouched. AXC_ReadActualVelocity
 * is signed; AXC_ReadCurDir gives 0 standing, +1 or -1 moving;
 * AXC_ReadAxisStatus the raw status register. */
RAVIK_API int32_t TKX_CALL AXC_GetMaxAxe(void);
RAVIK_API int32_t TKX_CALL AXC_GetBoardNum(void);
RAVIK_API int32_t TKX_CALL AXC_GetAxis(int32_t card, uint32_t* count);
RAVIK_API int32_t TKX_CALL AXC_CheckIC(int32_t card, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ReadActualPosition(int32_t axis, double* position);
RAVIK_API int32_t TKX_CALL AXC_ReadActualVelocity(int32_t axis, double* velocity);
RAVIK_API int32_t TKX_CALL AXC_ReadCurDir(int32_t axis, int32_t* dir);
RAVIK_API int32_t TKX_CALL AXC_ReadProfile(int32_t axis, double* startVel, double* vel,
                                           double* acc, double* dec, double* jerk);
RAVIK_API int32_t TKX_CALL AXC_ReadVectorProfile(int32_t group, double* startVel, double* vel,
                                                 double* acc, double* dec, double* jerk);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisStatus(int32_t axis, uint32_t* status);
RAVIK_API int32_t TKX_CALL AXC_ReadStatus(int32_t axis, AxisStatusFlags* flags);
RAVIK_API int32_t TKX_CALL AXC_ReadAxisInfo(int32_t axis, AxisInfoFlags* info);

/* Identification, keep flag, log and versions. AXC_ReadCardType gives the
 * card's type code from the card table, with the variants as their base
 * type: a card of type 25 reads 24 and one of type 57 reads 56
 * (AXC_ReadCardFpga then gives 1, else 0); a code the kit does not know
 * reads 0. */
RAVIK_API int32_t TKX_CALL AXC_ReadCardType(int32_t card, uint32_t* type);
RAVIK_API int32_t TKX_CALL AXC_ReadCardFpga(int32_t card, uint32_t* fpga);
RAVIK_API int32_t TKX_CALL AXC_KeepCardStatus(int32_t card, uint32_t value);
/* module must be 0. text receives the record's 100 text bytes as stored (no
 * terminator is added); code is the record's module << 8 | its number's low
 * byte. Without a record only *present is written, with 0. */
RAVIK_API int32_t TKX_CALL AXC_ReadLastLog(int32_t module, uint8_t* level, uint32_t* code,
                                           char text[100], uint32_t* present);
/* index: -1 the newest record, -k the k-th newest; works in every state. */
RAVIK_API int32_t TKX_CALL AXC_ReadLog(int32_t module, int32_t index, uint8_t* level,
                                       uint32_t* code, char text[100], uint32_t* present);
RAVIK_API int32_t TKX_CALL AXC_ResetLog(void);
/* selector: bits 0-7 the kind (1..4 the logging library's entries, 2 this
 * library's version; 5 a card's system version, 6 its card version, with the
 * card number in bits 8-15; 7 the card service's version, index 0..3 in bits
 * 8-15). -4 when the version source failed. */
RAVIK_API int32_t TKX_CALL AXC_ReadVersion(uint32_t selector, uint32_t version[4], uint32_t* count);

/* Backlash, lead-screw (pitch) compensation and on-the-fly target changes.
 * Results: 0; -1 not started; -2 a value out of range (also a pitch value
 * that would make the compensated points not rise, which stays stored); -3 a
 * wrong axis number; -4 refused by admission (AXC_UpdatePosition also on a
 * standing axis, or with a mode that is not that of the running move); -6 the
 * card could not be accessed.
 * AXC_SetBacklash: amount > 0 pulses; reserved is not read.
 * AXC_StartBacklash arms the take-up (the next point move takes up nothing,
 * every later reversal adds the amount); AXC_EndBacklash ends it.
 * AXC_SetAxisLJ: enable 1 makes the axis compensated; spacing > 0.
 * AXC_SetAxisLJValue: index 0..99.
 * AXC_SetLeadscrewComp: points 2..100 values pos[] (neg[] is checked, not
 * used), point i at startPos + i * length / (points - 1); no value may exceed
 * that spacing. AXC_EnableLeadscrewComp: enable 0 or 1.
 * AXC_UpdatePosition: mode 1 a position relative to where the running move
 * started (at most 0x7FFFFFFE pulses either way), other values absolute; the
 * move must be of the same kind. */
RAVIK_API int32_t TKX_CALL AXC_SetBacklash(int32_t axis, double amount, double reserved);
RAVIK_API int32_t TKX_CALL AXC_StartBacklash(int32_t axis);
RAVIK_API int32_t TKX_CALL AXC_EndBacklash(int32_t axis);
RAVIK_API int32_t TKX_CALL AXC_UpdatePosition(int32_t axis, uint8_t mode, double position);
RAVIK_API int32_t TKX_CALL AXC_SetAxisLJ(int32_t axis, uint8_t enable, double spacing);
RAVIK_API int32_t TKX_CALL AXC_SetAxisLJValue(int32_t axis, int32_t index, double value);
RAVIK_API int32_t TKX_CALL AXC_SetLeadscrewComp(int32_t axis, int32_t points, double startPos,
                                                double length, const double* pos,
                                                const double* neg);
RAVIK_API int32_t TKX_CALL AXC_EnableLeadscrewComp(int32_t axis, int32_t enable);

/* Handwheel and touch probe (card types 52, 56 and 57). Results: 0; -1 not
 * started; -2 a value out of range (also a firstAxis that is not the axis at
 * position 1 of the card of axis); -3 a wrong axis number; -4 refused by
 * admission ("Cmd run conflict" also while the handwheel is bound to the
 * axis, for the touch-probe set-up and abort); -6 the card could not be
 * accessed.
 * AXC_SetHandwheelMode(_ex): binds the card's handwheel to axis (enable 1) or
 * releases it (enable 0); ratio 1, 10 or 100 axis pulses per handwheel pulse;
 * reservedFlag 0 or 1, not used. The extended form with enable 1 also sets up
 * and starts the axis: startVel (>= 0) and maxVel (>= 1e-9) become the axis's
 * start and maximum velocity, vel and acc its profile.
 * AXC_GetHandwheelMode: *mode 1 while the handwheel is bound to axis, else 0;
 * *ratio the card's ratio.
 * AXC_TouchProbe arms the latch of the axis, AXC_AbortTrigger disarms it;
 * AXC_ReadTouchProbeStatus: *status 1 once the latch fired, the latched
 * position in *latch1 (slot 1) or *latch2 (slot 2), the other 0; reserved1
 * and reserved2 are not touched. */
RAVIK_API int32_t TKX_CALL AXC_SetHandwheelMode_ex(int32_t firstAxis, int32_t axis,
                                                   uint32_t reservedFlag, uint32_t ratio,
                                                   uint32_t enable, double startVel, double vel,
                                                   double acc, double maxVel);
RAVIK_API int32_t TKX_CALL AXC_SetHandwheelMode(int32_t firstAxis, int32_t axis,
                                                uint32_t reservedFlag, uint32_t ratio,
                                                uint32_t enable);
RAVIK_API int32_t TKX_CALL AXC_GetHandwheelMode(int32_t firstAxis, int32_t axis, uint32_t* mode,
                                                uint32_t* ratio);
RAVIK_API int32_t TKX_CALL AXC_TouchProbe(int32_t axis, TouchProbeParam trigger);
RAVIK_API int32_t TKX_CALL AXC_AbortTrigger(int32_t axis, TouchProbeParam trigger);
RAVIK_API int32_t TKX_CALL AXC_ReadTouchProbeStatus(int32_t axis, TouchProbeParam trigger,
                                                    uint32_t* status, double* latch1,
                                                    double* latch2, double* reserved1,
                                                    double* reserved2);

/* Position compare, on the axes at positions 1 and 2 (type 52) or 1, 2, 5 and
 * 6 (types 56 and 57) of a card; the other positions give -2. Results as
 * above; -4 also when another kind of compare is set up on the axis (until
 * AXC_CompareStop).
 * AXC_SetCompareOutput: mode 1 or 2 (positions 1, 2), 3 or 4 (positions 5, 6).
 * flag1, flag2, flag3: 0 or 1; width 1..65535 (output pulse width).
 * AXC_ComparePulse: flag1 1 output without pulse width; flag1 0 with flag2 1
 * a pulse output; both 0 switch the channel's compare off.
 * AXC_CompareData: loads table entry index (0..4095; 0..2047 on types 56 and
 * 57, whose two channels share the table) with a position (a 32-bit count
 * after the axis's offset and compensation); call once per entry.
 * AXC_CompareLinearPosition: points (>= 0) positions from start, interval
 * (>= 1) apart.
 * AXC_ReadCompareStatus: the channel's status word. */
RAVIK_API int32_t TKX_CALL AXC_SetCompareOutput(int32_t axis, uint32_t mode);
RAVIK_API int32_t TKX_CALL AXC_ComparePulse(int32_t axis, uint32_t flag1, uint32_t flag2,
                                            uint32_t width);
RAVIK_API int32_t TKX_CALL AXC_CompareData(int32_t axis, uint32_t flag1, uint32_t flag2,
                                           uint32_t flag3, uint32_t width, double position,
                                           uint32_t index);
RAVIK_API int32_t TKX_CALL AXC_CompareLinearPosition(int32_t axis, uint32_t flag1, uint32_t flag2,
                                                     uint32_t flag3, int32_t points, double start,
                                                     double interval, uint32_t width);
RAVIK_API int32_t TKX_CALL AXC_ReadCompareStatus(int32_t axis, uint32_t* status);
RAVIK_API int32_t TKX_CALL AXC_CompareStop(int32_t axis);

/* Retain memory: 32-bit words of the card's non-volatile memory, in 4 KB
 * sectors of 1024 words; an erased word reads 0xFFFFFFFF. A write keeps every
 * other word of its sector (a word that is not erased costs a rewrite of its
 * sector); a clear erases one sector. Addresses are byte addresses and must
 * be multiples of 4.
 * User area, protected by a key (sectors 0..15): the byte-address forms
 * (AXC_Write/ReadProtectedRetainValue, addresses 0..0xFFC) reach sector 0
 * only; the sector forms (..._ex: sectors 0..15, words 0..1023) reach all 16
 * sectors. The key word is the last word of sector 15 (0xFFFC), reached by
 * the sector forms only, and is written like any other word; on a new card it
 * is erased, so the key is 0xFFFFFFFF until a program writes another. The key
 * guards against accidents; it is no security boundary (the raw register
 * exports reach the memory as well).
 * Open user area: the byte-address forms reach 0x10000..0x3EFFC (sectors
 * 16..62), the sector forms sectors 16..255 (up to 0xFFFFC).
 * Product area: on card types 25 and 57 0x203000..0x404FF0, else
 * 0xF8000..0x1EEFF0; Product_ReadRetainValue also reads the five words of the
 * identification block (0xFF8000.. or 0x3FF000..0x3FF010); products are
 * written without a sector rewrite, so only erased words can be written.
 * Time each takes on the virtual cards (a machine of 8 CPUs at a load average
 * of about 60; the mailbox lock of a card queues the commands of every thread
 * and process, TKX_RETAIN_LOCK_WAIT_MS): a word read about 1 ms; a write of an
 * erased word 25-36 ms with AXC_WriteRetainValue(_ex) (20 ms of it a pause
 * before programming), a few ms with the protected writes; a write of a word
 * that is not erased, which rewrites its sector, 4-14 s; a sector clear some
 * 50 ms; Product_ClearRetainValue 16 s (256 sectors) or 30 s (514 sectors,
 * card types 25 and 57).
 * Results: 0; -1 not started; -2 a wrong card number, an address out of its
 * range or not a multiple of 4, or a wrong key (write, read); -4 refused
 * ("Not supported card type": the user area on the input/output card; "Cmd
 * run conflict": another write or clear of the card's user area runs, or the
 * caller is already inside a retain command of the card, e.g. from a window
 * procedure run while the command waits); -6 the card could not be accessed
 * (also a card that stays busy past TKX_RETAIN_WAIT_MS, the card's mailbox
 * lock not obtained within TKX_RETAIN_LOCK_WAIT_MS, a product word that does
 * not read back as written, or a recovery record of an unfinished sector
 * rewrite that cannot be trusted: the log says which, see the README); -7 a wrong key (protected clear). Reads
 * leave *value untouched on failure. */
RAVIK_API int32_t TKX_CALL AXC_WriteProtectedRetainValue(int32_t card, uint32_t address,
                                                         uint32_t value, uint32_t key);
RAVIK_API int32_t TKX_CALL AXC_ReadProtectedRetainValue(int32_t card, uint32_t address,
                                                        uint32_t* value, uint32_t key);
RAVIK_API int32_t TKX_CALL AXC_WriteRetainValue(int32_t card, uint32_t address, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadRetainValue(int32_t card, uint32_t address, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteProtectedRetainValue_ex(int32_t card, uint32_t sector,
                                                            uint32_t word, uint32_t value,
                                                            uint32_t key);
RAVIK_API int32_t TKX_CALL AXC_ReadProtectedRetainValue_ex(int32_t card, uint32_t sector,
                                                           uint32_t word, uint32_t* value,
                                                           uint32_t key);
RAVIK_API int32_t TKX_CALL AXC_ClearProtectedRetainlValue_ex(int32_t card, uint32_t sector,
                                                             uint32_t key);
RAVIK_API int32_t TKX_CALL AXC_WriteRetainValue_ex(int32_t card, uint32_t sector, uint32_t word,
                                                   uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadRetainValue_ex(int32_t card, uint32_t sector, uint32_t word,
                                                  uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_ClearRetainValue_ex(int32_t card, uint32_t sector);
RAVIK_API int32_t TKX_CALL Product_WriteRetainValue(int32_t card, uint32_t address, uint32_t value);
RAVIK_API int32_t TKX_CALL Product_ReadRetainValue(int32_t card, uint32_t address, uint32_t* value);
RAVIK_API int32_t TKX_CALL Product_ClearRetainValue(int32_t card);

/* Exports that do nothing and return 0, in every state. */
RAVIK_API int32_t TKX_CALL AXC_WriteAxisCL(void);
RAVIK_API int32_t TKX_CALL AXC_LoadConfigurefile(void);
RAVIK_API int32_t TKX_CALL AXC_ReadAnalogOutput(int32_t card, int32_t channel, int32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteAnalogOutput(int32_t card, int32_t channel, int32_t value);

TKX_EXTERN_C_END

#endif
