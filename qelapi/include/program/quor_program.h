// What the library offers its own programs (ozu, brix) beyond the public
// headers: the thread helpers and the one clock of long waits, the mover
// and lfx engines that serve a program's transfers, the list-transfer cycle
// its list reads and writes run through, the hook that puts a program's
// session state back on a reopened connection, the relay of several
// command lines in one round trip, the CRC-32 the library computes for its
// digests, and the printable form of text another party chose (its own
// messages use it too). Programs include this header and no other of the
// library's outside the public headers (nor the engine headers beside it by
// name); the rest is private to the library. Its functions are in the
// static library only.
//
// The mover engine's records carry the movers' own messages, so it brings
// mvr_protocol.h, pdata.h and quor_iod_clnt.h (public headers) with it.
#ifndef QUOR_PROGRAM_H
#define QUOR_PROGRAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "lfx_engine.h"
#include "quor_api.h"
#include "list_cycle.h"
#include "mover_engine.h"
#include "qel_text.h"
#include "qel_threads.h"

// Called on the thread whose call found its connection broken and opened it
// again with a new session, before that call goes on, with the connection's
// handle bound as the thread's current one: the program puts back the
// session state it keeps (working directory, mask, ...). Not called again
// from within the hook's own calls.
typedef void (*qelapi_reopen_hook_t)(int Handle);
void qelapi_SetReopenHook(qelapi_reopen_hook_t Hook);

// Whether a connection (by handle; -1: the current one) can carry an
// exchange now: 1 when it is open and in step, 0 when it broke or was
// closed (the next call on it opens it again), -2 when there is none. A
// call that failed on a connection still usable was refused by the gateway.
int qelapi_ConnectionUsable(int Handle);
// Nonzero while the calling thread's current connection is broken because
// a reply on it could not be read (or contradicted itself): what a -5000
// of its calls meant, until the connection is opened again.
int qelapi_ReplyUnreadable(void);
// The library's clock of waits (CLOCK_MONOTONIC seconds), as Since below.
double qelapi_monotonic(void);
// Whether the gateway of connection Handle (-1: the current one) sends
// anything on its control connection after Since, waiting up to Seconds
// for it: 1 when it does, 0 when it
// stays silent or the connection is closed, -2 when there is none. Reads
// nothing: a reply stays for the thread that awaits it.
int qelapi_GatewayAnswers(int Handle, double Since, double Seconds);
// Nonzero when the calling thread's last wait for a reply was given up at
// the program's request (quorex_InterruptWaits, quorex_AbandonWaits)
// rather than ended by a reply or a failed connection.
int qelapi_WaitGivenUp(void);

// After each command of ozugw_cli_SendCommands, with the outputs that
// ozugw_cli_SendCommand would have given (exit code and flags 0 where it
// leaves them untouched) and the command's index.
typedef void (*ozugw_cli_done_func_t)(void* Context, int Index, int Result, int ExitCode,
                                      uint32_t ResponseFlags);
// Relays Count command lines (Commands[i] of Lengths[i] bytes) as that many
// ozugw_cli_SendCommand calls would, in order: the gateway receives the
// same requests in the same order, RespFunc sees each command's replies and
// DoneFunc its outcome, command by command, on the calling thread. Every
// request goes out before the first reply is awaited, so the commands cost
// one round trip instead of one each. Result: 0, or the library's start-up
// failure (every command then reports it).
int ozugw_cli_SendCommands(uint32_t CmdFlags, int Count, const char* const* Commands,
                           const int* Lengths, ozugw_cli_resp_func_t RespFunc,
                           ozugw_cli_done_func_t DoneFunc, void* Context);

// Blanks the line that says when an open will log in again ("Retrying in
// N seconds"), when it shows: a program writing a line of its own meanwhile
// (an interrupt's notice) calls it first. Nothing when none shows.
void qelapi_ClearRetryLine(void);

// quor_Umask for a program that must tell a refusal from a mask of 0: the
// previous mask, or the negative code of the failed call.
int qelapi_Umask(mode_t CMask);

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320). The state starts
// at 0xFFFFFFFF and the check is its complement; the update itself neither
// inverts nor finalises, so a saved state continues.
uint32_t quor_crc32_update(uint32_t state, const unsigned char* data, size_t len);

// Test hooks: settings only tests give, to shorten the library's long waits
// or to steer a transfer down a path it takes only in rare conditions. The
// library, and ozu and brix as users get them, answer null for each: they
// read none of them. What tests run (the test programs, gwsim and the test
// builds of ozu and brix) links the seam qelapi/testseam/quor_test_hooks.cpp
// (CMake's quor_test_hooks), whose quor_TestHook takes the library's place
// and reads each hook from the environment variable named beside it.
enum quor_test_hook_t {
  QUOR_HOOK_TIMESCALE,              // QUOR_TEST_TIMESCALE: sleeps last 1/N as long
  QUOR_HOOK_SAN3P_DIR,              // QUOR_TEST_SAN3P_DIR: the SAN3P id cache's directory
  QUOR_HOOK_LOCAL_IO_FAULT,         // OZU_TEST_LOCAL_IO_FAULT: local reads and writes that fail
  QUOR_HOOK_PUT_SOURCE,             // OZU_TEST_PUT_SOURCE: where a put takes its bytes from
  QUOR_HOOK_MOVER_ACCEPT_DELAY_MS,  // OZU_TEST_MOVER_ACCEPT_DELAY_MS: movers accepted late
  QUOR_HOOK_INTERFACES,             // QUOR_TEST_INTERFACES: "name=address,..." for the machine's interfaces
  QUOR_HOOK_LOCAL_CLOSE_FAULT,      // OZU_TEST_LOCAL_CLOSE_FAULT: the close of a local file that fails
  QUOR_HOOK_MOVERS_FIRST_MS,        // OZU_TEST_MOVERS_FIRST_MS: a phase's threads wait for its movers
  QUOR_HOOK_BRIX_HOLD,              // BRIX_TEST_HOLD: "POINT FIFO": brix waits at POINT for FIFO's writer
  QUOR_HOOK_COUNT
};
const char* quor_TestHook(int hook);

#endif
