/* Sendra: the legacy flat API. */
#ifndef TKX_SENDRA_H
#define TKX_SENDRA_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_SENDRA)
#define SENDRA_API TKX_DLL_EXPORT
#else
#define SENDRA_API TKX_DLL_IMPORT
#endif

TKX_EXTERN_C_BEGIN

/* Every function checks the library's state first (auto_set, then
 * init_board) and logs its own failures to the logging library (level 2,
 * module 0): 4 "Not auto_set!", 9 "sys not init!", 18 a card whose system
 * version is not 1.0, 19 "Card type error!", 25 a parameter error naming the
 * function. A refusal of the motion library gives the failure result without
 * a message of this library (the motion library logs its own).
 * Results are 0 (or a count or value) on success and -1 on failure unless
 * said otherwise. */

/* ---- State, start-up and shutdown ---------------------------------------- */
/* Starts the motion library; returns its axis count or -1 (also when it is
 * already started). */
SENDRA_API int32_t TKX_CALL auto_set(void);
/* Resets the speed tables to their defaults and checks the cards; returns the
 * card count or -1. */
SENDRA_API int32_t TKX_CALL init_board(void);
/* Closes the motion library; 0 or -1. */
SENDRA_API int32_t TKX_CALL exit_set(void);

/* ---- Speed tables ----------------------------------------------------------
 * Per axis: a constant speed (con_ moves) and a profile (fast_ moves); for
 * lines one constant vector speed and one vector profile. Speeds in pulses/s,
 * accelerations in pulses/s^2. Setters clamp: constant speed 0.2..8e6,
 * profile speeds 0.2..8e6, vector constant speed 1..8e6, set_maxspeed 10..8e6
 * (it goes to the motion library, not to a table); accelerations, the section
 * and the vector profile are stored as given. NaN is refused. The getters of a double answer -1.0 on
 * failure. */
SENDRA_API int32_t TKX_CALL set_maxspeed(int32_t axis, double speed);
SENDRA_API int32_t TKX_CALL set_conspeed(int32_t axis, double speed);
SENDRA_API int32_t TKX_CALL set_s_curve(int32_t axis, int32_t mode);
SENDRA_API int32_t TKX_CALL set_profile(int32_t axis, double start, double max, double acc,
                                        double dec);
/* second is checked (not below 0) but never used. */
SENDRA_API int32_t TKX_CALL set_s_section(int32_t axis, double section, double second);
SENDRA_API int32_t TKX_CALL set_vector_conspeed(double speed);
SENDRA_API int32_t TKX_CALL set_vector_profile(double start, double max, double acc, double dec);
SENDRA_API double TKX_CALL get_conspeed(int32_t axis);
SENDRA_API int32_t TKX_CALL get_profile(int32_t axis, double* start, double* max, double* acc,
                                        double* dec);
SENDRA_API double TKX_CALL get_vector_conspeed(void);
SENDRA_API int32_t TKX_CALL get_vector_profile(double* start, double* max, double* acc,
                                               double* dec);

/* ---- Point, velocity and homing moves ----------------------------------------
 * con_ moves run at the axis's constant speed without ramps, fast_ moves with
 * its profile (and S-curve section as jerk for point moves when the axis's
 * S-curve mode is 1). Multi-axis point moves are relative. Directions are 1
 * or -1; homing uses the axis's stored home mode. They return once the motion
 * library has accepted the move. */
SENDRA_API int32_t TKX_CALL con_pmove(int32_t axis, double distance);
SENDRA_API int32_t TKX_CALL fast_pmove(int32_t axis, double distance);
SENDRA_API int32_t TKX_CALL con_pmove_to(int32_t axis, double position);
SENDRA_API int32_t TKX_CALL fast_pmove_to(int32_t axis, double position);
SENDRA_API int32_t TKX_CALL con_pmove2(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2);
SENDRA_API int32_t TKX_CALL con_pmove3(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2, int32_t axis3, double distance3);
SENDRA_API int32_t TKX_CALL con_pmove4(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2, int32_t axis3, double distance3,
                                       int32_t axis4, double distance4);
SENDRA_API int32_t TKX_CALL fast_pmove2(int32_t axis1, double distance1, int32_t axis2,
                                        double distance2);
SENDRA_API int32_t TKX_CALL fast_pmove3(int32_t axis1, double distance1, int32_t axis2,
                                        double distance2, int32_t axis3, double distance3);
SENDRA_API int32_t TKX_CALL fast_pmove4(int32_t axis1, double distance1, int32_t axis2,
                                        double distance2, int32_t axis3, double distance3,
                                        int32_t axis4, double distance4);
SENDRA_API int32_t TKX_CALL con_vmove(int32_t axis, int32_t direction);
SENDRA_API int32_t TKX_CALL fast_vmove(int32_t axis, int32_t direction);
SENDRA_API int32_t TKX_CALL con_vmove2(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2);
SENDRA_API int32_t TKX_CALL con_vmove3(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                       int32_t axis3, int32_t dir3);
SENDRA_API int32_t TKX_CALL con_vmove4(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                       int32_t axis3, int32_t dir3, int32_t axis4, int32_t dir4);
SENDRA_API int32_t TKX_CALL fast_vmove2(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2);
SENDRA_API int32_t TKX_CALL fast_vmove3(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                        int32_t axis3, int32_t dir3);
SENDRA_API int32_t TKX_CALL fast_vmove4(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                        int32_t axis3, int32_t dir3, int32_t axis4, int32_t dir4);
SENDRA_API int32_t TKX_CALL con_hmove(int32_t axis, int32_t direction);
SENDRA_API int32_t TKX_CALL fast_hmove(int32_t axis, int32_t direction);
SENDRA_API int32_t TKX_CALL con_hmove2(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2);
SENDRA_API int32_t TKX_CALL con_hmove3(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                       int32_t axis3, int32_t dir3);
SENDRA_API int32_t TKX_CALL con_hmove4(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                       int32_t axis3, int32_t dir3, int32_t axis4, int32_t dir4);
SENDRA_API int32_t TKX_CALL fast_hmove2(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2);
SENDRA_API int32_t TKX_CALL fast_hmove3(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                        int32_t axis3, int32_t dir3);
SENDRA_API int32_t TKX_CALL fast_hmove4(int32_t axis1, int32_t dir1, int32_t axis2, int32_t dir2,
                                        int32_t axis3, int32_t dir3, int32_t axis4, int32_t dir4);

/* ---- Lines, stops and on-the-fly changes ------------------------------------
 * Lines of 2 to 4 axes of one card: con_ at the constant vector speed, fast_
 * with the vector profile; the plain forms take (axis, distance) pairs
 * (relative), the _to forms all axes first, then all positions (absolute).
 * change_speed sends speed / (the axis's stored profile maximum speed) * 100
 * as a speed override of the running move: after a con_ move this is not the
 * running speed. change_pos gives a running move a new relative target,
 * change_pos_to an absolute one. */
SENDRA_API int32_t TKX_CALL con_line2(int32_t axis1, double distance1, int32_t axis2,
                                      double distance2);
SENDRA_API int32_t TKX_CALL con_line3(int32_t axis1, double distance1, int32_t axis2,
                                      double distance2, int32_t axis3, double distance3);
SENDRA_API int32_t TKX_CALL con_line4(int32_t axis1, double distance1, int32_t axis2,
                                      double distance2, int32_t axis3, double distance3,
                                      int32_t axis4, double distance4);
SENDRA_API int32_t TKX_CALL fast_line2(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2);
SENDRA_API int32_t TKX_CALL fast_line3(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2, int32_t axis3, double distance3);
SENDRA_API int32_t TKX_CALL fast_line4(int32_t axis1, double distance1, int32_t axis2,
                                       double distance2, int32_t axis3, double distance3,
                                       int32_t axis4, double distance4);
SENDRA_API int32_t TKX_CALL con_line2_to(int32_t axis1, int32_t axis2, double position1,
                                         double position2);
SENDRA_API int32_t TKX_CALL con_line3_to(int32_t axis1, int32_t axis2, int32_t axis3,
                                         double position1, double position2, double position3);
SENDRA_API int32_t TKX_CALL con_line4_to(int32_t axis1, int32_t axis2, int32_t axis3,
                                         int32_t axis4, double position1, double position2,
                                         double position3, double position4);
SENDRA_API int32_t TKX_CALL fast_line2_to(int32_t axis1, int32_t axis2, double position1,
                                          double position2);
SENDRA_API int32_t TKX_CALL fast_line3_to(int32_t axis1, int32_t axis2, int32_t axis3,
                                          double position1, double position2, double position3);
SENDRA_API int32_t TKX_CALL fast_line4_to(int32_t axis1, int32_t axis2, int32_t axis3,
                                          int32_t axis4, double position1, double position2,
                                          double position3, double position4);
SENDRA_API int32_t TKX_CALL sudden_stop(int32_t axis);
SENDRA_API int32_t TKX_CALL sudden_stop2(int32_t axis1, int32_t axis2);
SENDRA_API int32_t TKX_CALL sudden_stop3(int32_t axis1, int32_t axis2, int32_t axis3);
SENDRA_API int32_t TKX_CALL sudden_stop4(int32_t axis1, int32_t axis2, int32_t axis3,
                                         int32_t axis4);
SENDRA_API int32_t TKX_CALL decel_stop(int32_t axis);
SENDRA_API int32_t TKX_CALL decel_stop2(int32_t axis1, int32_t axis2);
SENDRA_API int32_t TKX_CALL decel_stop3(int32_t axis1, int32_t axis2, int32_t axis3);
SENDRA_API int32_t TKX_CALL decel_stop4(int32_t axis1, int32_t axis2, int32_t axis3,
                                        int32_t axis4);
SENDRA_API int32_t TKX_CALL move_pause(int32_t axis);
SENDRA_API int32_t TKX_CALL move_resume(int32_t axis);
SENDRA_API int32_t TKX_CALL change_speed(int32_t axis, double speed);
SENDRA_API int32_t TKX_CALL change_pos(int32_t axis, double distance);
SENDRA_API int32_t TKX_CALL change_pos_to(int32_t axis, double position);

/* ---- Axis and card signal configuration ---------------------------------------
 * Forwarded to the motion library's signal exports; set_home_mode (0..3)
 * only stores the mode the homing moves pass on. check_card_alarm returns the
 * card's alarm state, or -3 on failure. */
SENDRA_API int32_t TKX_CALL set_outmode(int32_t axis, int32_t mode);
SENDRA_API int32_t TKX_CALL set_home_mode(int32_t axis, int32_t mode);
SENDRA_API int32_t TKX_CALL set_dir(int32_t axis, int32_t dir);
SENDRA_API int32_t TKX_CALL enable_el(int32_t axis, int32_t enable);
SENDRA_API int32_t TKX_CALL enable_org(int32_t axis, int32_t enable);
SENDRA_API int32_t TKX_CALL enable_alm(int32_t axis, int32_t enable);
SENDRA_API int32_t TKX_CALL set_el_logic(int32_t axis, int32_t logic);
SENDRA_API int32_t TKX_CALL set_org_logic(int32_t axis, int32_t logic);
SENDRA_API int32_t TKX_CALL set_alm_logic(int32_t axis, int32_t logic);
SENDRA_API int32_t TKX_CALL enable_card_alm(int32_t card, int32_t enable);
SENDRA_API int32_t TKX_CALL set_card_alm_logic(int32_t card, int32_t logic);
SENDRA_API int32_t TKX_CALL check_card_alarm(int32_t card);
SENDRA_API int32_t TKX_CALL set_encoder_mode(int32_t axis, int32_t mode, int32_t multiple,
                                             int32_t fourth, int32_t direction);
SENDRA_API int32_t TKX_CALL set_encoder(int32_t axis, int32_t count);
SENDRA_API int32_t TKX_CALL get_encoder(int32_t axis, int32_t* count);

/* ---- Status reads ---------------------------------------------------------------
 * check_status: the raw axis status word, or -1 (which a word with every bit
 * set also reads as). check_done: 0 motion done, 1 moving, -1 failure.
 * get_cur_dir: the direction (1, -1, or 0 standing); -2 when the motion
 * library refuses, and -1 when the library is not started, which a negative
 * direction also reads as. get_rate: the magnitude of the actual speed, or
 * -1.0. get_max_axe and get_board_num pass the motion library's result on. */
SENDRA_API int32_t TKX_CALL set_abs_pos(int32_t axis, double position);
SENDRA_API int32_t TKX_CALL reset_pos(int32_t axis);
SENDRA_API int32_t TKX_CALL get_abs_pos(int32_t axis, double* position);
SENDRA_API int32_t TKX_CALL check_status(int32_t axis);
SENDRA_API int32_t TKX_CALL get_cur_dir(int32_t axis);
SENDRA_API int32_t TKX_CALL check_done(int32_t axis);
SENDRA_API double TKX_CALL get_rate(int32_t axis);
SENDRA_API int32_t TKX_CALL get_max_axe(void);
SENDRA_API int32_t TKX_CALL get_board_num(void);
SENDRA_API int32_t TKX_CALL get_axe(int32_t card);

/* ---- Digital input/output and signal checks -------------------------------
 * Inputs read from the card are active low (a 0 bit is on); results carry 1
 * for on: checkin_byte(_ex), checkin_bit, check_sfr(_ex, _bit),
 * checkin_axis_INP/SRDY invert the words; check_limit, check_home and
 * check_alarm give 1 for an enabled input that is active (after its logic);
 * check_card_alarm 1 for an alarm; get_geInputLogicStatus the register bit
 * XOR the logic (an input that is on reads 0 with logic 0). Outputs: 1 is on
 * (outport_bit, outport_byte, check_outport_status(_ex), the servo outputs);
 * auto_set (through AXC_Init) clears the output words of every axis card
 * whose keep flag is clear, which switches every output, servo-on and reset
 * of it on; the input/output card (type 22) keeps its outputs as they are.
 * check_limit: 0 no limit, 1 the first, 2 both, -1 only the second; -3 on
 * failure (also check_home and check_alarm). check_sfr: special-input word 1
 * (bits 0-27 four axes of 7 signals, bits 28-29 the card inputs 30-31).
 * checkin_byte returns the card's input word (not on type 56 cards, which
 * need checkin_byte_ex). The filter setters succeed only when the card
 * acknowledges the filter. outport_bit_CL, outport_byte_ex and
 * check_exoutport_status do nothing and return 0. */
SENDRA_API int32_t TKX_CALL check_limit(int32_t axis);
SENDRA_API int32_t TKX_CALL check_home(int32_t axis);
SENDRA_API int32_t TKX_CALL check_alarm(int32_t axis);
SENDRA_API int32_t TKX_CALL check_sfr(int32_t card);
SENDRA_API int32_t TKX_CALL check_sfr_ex(int32_t card, int32_t* count, uint32_t* words);
SENDRA_API int32_t TKX_CALL check_sfr_bit(int32_t card, int32_t bit);
SENDRA_API int32_t TKX_CALL checkin_axis_INP(int32_t axis);
SENDRA_API int32_t TKX_CALL checkin_axis_SRDY(int32_t axis);
SENDRA_API int32_t TKX_CALL outport_bit_RST(int32_t axis, int32_t value);
SENDRA_API int32_t TKX_CALL outport_bit_SEVERON(int32_t axis, int32_t value);
SENDRA_API int32_t TKX_CALL read_axis_RST(int32_t axis, uint32_t* value);
SENDRA_API int32_t TKX_CALL read_axis_SEVERON(int32_t axis, uint32_t* value);
SENDRA_API int32_t TKX_CALL keep_card_status(int32_t card, int32_t value);
SENDRA_API int32_t TKX_CALL checkin_byte(int32_t card);
SENDRA_API int32_t TKX_CALL checkin_byte_ex(int32_t card, uint32_t* word);
SENDRA_API int32_t TKX_CALL checkin_bit(int32_t card, int32_t bit);
SENDRA_API int32_t TKX_CALL set_geInputLogic(int32_t card, int32_t bit, int32_t logic);
SENDRA_API int32_t TKX_CALL get_geInputLogicStatus(int32_t card, int32_t bit);
SENDRA_API int32_t TKX_CALL outport_byte(int32_t card, int32_t value);
SENDRA_API int32_t TKX_CALL outport_bit(int32_t card, int32_t bit, int32_t value);
SENDRA_API int32_t TKX_CALL check_outport_status(int32_t card);
SENDRA_API int32_t TKX_CALL check_outport_status_ex(int32_t card, uint32_t* word);
SENDRA_API int32_t TKX_CALL checkin_ai(int32_t card, int32_t channel, int32_t* value);
SENDRA_API int32_t TKX_CALL set_input_filter(int32_t card, int32_t group, int32_t time);
SENDRA_API int32_t TKX_CALL set_special_input_filter(int32_t card, int32_t input, int32_t time);
SENDRA_API int32_t TKX_CALL read_input_filter(int32_t card, int32_t group, uint32_t* time);
SENDRA_API int32_t TKX_CALL read_special_input_filter(int32_t card, int32_t input, uint32_t* time);
SENDRA_API int32_t TKX_CALL outport_bit_CL(void);
SENDRA_API int32_t TKX_CALL outport_byte_ex(void);
SENDRA_API int32_t TKX_CALL check_exoutport_status(void);

/* ---- Compare, latch, backlash, lead-screw and handwheel ----------------------
 * start_compareData loads count (1..4096; 2048 on a card with two compare
 * channels) monotonic points one by one; it answers 7 for points that are
 * not monotonic. start_compareLinear answers 7
 * for a parameter error. enable_handwheel: ratio 1, 10 or 100. Latch types of
 * enable_lock_enc: 0 disarm, 1 and 2 arm (value 0 or 1). get_locked_encoder
 * writes the latched position truncated toward zero; its second argument is
 * not read. */
SENDRA_API int32_t TKX_CALL start_backlash(int32_t axis);
SENDRA_API int32_t TKX_CALL end_backlash(int32_t axis);
SENDRA_API int32_t TKX_CALL set_backlash(int32_t axis, double amount);
SENDRA_API int32_t TKX_CALL set_leadscrew_comp(int32_t axis, int32_t points, double start,
                                               double length, const double* positive,
                                               const double* negative);
SENDRA_API int32_t TKX_CALL enable_leadscrew_comp(int32_t axis, int32_t enable);
SENDRA_API int32_t TKX_CALL set_compare_outport(int32_t axis, int32_t mode);
SENDRA_API int32_t TKX_CALL start_comparePulse(int32_t axis, int32_t flag1, int32_t flag2,
                                               int32_t width);
SENDRA_API int32_t TKX_CALL start_compareData(int32_t axis, int32_t flag1, int32_t flag2,
                                              int32_t flag3, int32_t width, const int32_t* points,
                                              int32_t count);
SENDRA_API int32_t TKX_CALL start_compareLinear(int32_t axis, int32_t flag1, int32_t start,
                                                int32_t count, int32_t interval, int32_t width);
SENDRA_API int32_t TKX_CALL get_compareStatus(int32_t axis, uint32_t* status);
SENDRA_API int32_t TKX_CALL compare_stop(int32_t axis);
SENDRA_API int32_t TKX_CALL enable_handwheel(int32_t axis, int32_t ratio, int32_t enable);
SENDRA_API int32_t TKX_CALL enable_lock_enc(int32_t axis, int32_t type, int32_t value);
SENDRA_API int32_t TKX_CALL get_locked_flag(int32_t axis);
SENDRA_API int32_t TKX_CALL reset_locked_flag(void);
SENDRA_API int32_t TKX_CALL get_locked_encoder(int32_t axis, int32_t reserved, int32_t* value);

/* ---- Identification, errors, retain storage and raw registers --------------
 * get_err, get_last_err and read_log work in every state; get_err and
 * get_last_err translate the motion library's log codes into legacy error
 * numbers (25, 30 and 36 with bit 25 set, 6, 7, 9, 12; other codes as they
 * are). Retain words: the protected area (write/read/clear_password_flash)
 * and the open areas 1..15 (write/read/clear_flash: area 0 or above 15 is
 * refused) each hold 16 sectors of 1024 words, addressed by word number
 * 0..0x3FFF (address / 1024 is the sector, address mod 1024 the word); the
 * protected area's key word is its word 0x3FFF. The key guards
 * against accidents, not against a deliberate reader: the raw register
 * functions reach the card's memory mailbox directly. */
SENDRA_API int32_t TKX_CALL check_IC(int32_t card);
SENDRA_API int32_t TKX_CALL get_sn(int32_t card, char* text, int32_t size, int32_t* length);
SENDRA_API int32_t TKX_CALL get_lib_ver(int32_t* word0, int32_t* word1, int32_t* word2);
SENDRA_API int32_t TKX_CALL get_sys_ver(int32_t* word0, int32_t* word1, int32_t* word2);
SENDRA_API int32_t TKX_CALL get_sys_ver_ex(int32_t card, int32_t* word0, int32_t* word1,
                                           int32_t* word2);
SENDRA_API int32_t TKX_CALL get_card_ver(int32_t card, int32_t* type, int32_t* word0,
                                         int32_t* word1, int32_t* word2);
SENDRA_API int32_t TKX_CALL get_err(int32_t k, int32_t* number);
SENDRA_API int32_t TKX_CALL get_last_err(void);
SENDRA_API int32_t TKX_CALL reset_err(void);
SENDRA_API int32_t TKX_CALL read_log(int32_t k, uint8_t* level, uint32_t* code, char text[100],
                                     uint32_t* present);
SENDRA_API int32_t TKX_CALL write_password_flash(int32_t card, int32_t address, int32_t value,
                                                 uint32_t key);
SENDRA_API int32_t TKX_CALL read_password_flash(int32_t card, int32_t address, int32_t* value,
                                                uint32_t key);
SENDRA_API int32_t TKX_CALL clear_password_flash(int32_t card, uint32_t key);
SENDRA_API int32_t TKX_CALL write_flash(int32_t card, int32_t area, int32_t address,
                                        int32_t value);
SENDRA_API int32_t TKX_CALL read_flash(int32_t card, int32_t area, int32_t address,
                                       int32_t* value);
SENDRA_API int32_t TKX_CALL clear_flash(int32_t card, int32_t area);
SENDRA_API int32_t TKX_CALL read_reg(int32_t axis, int32_t reg, int32_t* value);
SENDRA_API int32_t TKX_CALL write_reg(int32_t axis, int32_t reg, int32_t value);
SENDRA_API int32_t TKX_CALL read_card_reg(int32_t card, int32_t reg, int32_t* value);
SENDRA_API int32_t TKX_CALL write_card_reg(int32_t card, int32_t reg, int32_t value);

/* ---- Configuration file ---------------------------------------------------------
 * Applies a key=value text file (at most 1 MiB) to card 1..5: "CardType"
 * names the model it was written for ("TKXD", "TKXC", "TKXB", "TKXA",
 * "TKXE"); axis keys are numbered by the axis's position on the card. The
 * first line of a key wins; a missing key counts as 0. 0 when every setting
 * was applied, else -1 (settings applied before a failure stay applied).
 * Not for two threads at once. */
SENDRA_API int32_t TKX_CALL load_configfile(int32_t card, const char* path);

TKX_EXTERN_C_END

#endif
