// The connections of the session: lookup, switch and close.
#ifndef OZU_CONNECT_H
#define OZU_CONNECT_H

#include <functional>

#include "quor_net.h"

struct ozu_context;

struct ozu_context *ozu_LookupConnection(int theHandle);
// Calls f with each open connection in turn (the list must not change
// meanwhile: the main thread alone opens and closes them).
void ozu_EachConnection(const std::function<void(struct ozu_context *)> &f);
// Makes that connection current for the shell and the library: 0, or -1
// after its own message.
int ozu_SetCurConnection(int newHandle);
// Makes the connection remembered at a command's start (-1: none) current
// again when another one is: 0, or -1 after "*** Unable to switch back to
// previous connection! \n" on errFile.
int ozu_SwitchBack(int startHandle);
int ozu_CloseConnection(int theHandle);

// The current connection broke and could not be opened again, or stopped
// answering: for the rest of the command the window size, the gateway log
// and the relay of the shell's own commands go without it. Noting it says
// so, once until the gateway answers again (ozu_ClearGatewayDown);
// marking it with say 0 is silent (the caller said what happened).
// ozu_RetryGateway, at each command's start, has it tried again; 1 when
// the current connection was found down (and not heard from since).
int ozu_GatewayKnownDown(void);
int ozu_ConnectionKnownDown(int handle);  // the same for the connection handle
void ozu_NoteGatewayDown(void);
void ozu_MarkGatewayDown(int say);
int ozu_RetryGateway(void);
void ozu_ClearGatewayDown(void);
// Whether the current connection can carry an exchange: a call that failed
// on a usable connection was refused by the gateway, which answered.
int ozu_GatewayUsable(void);

// Makes sure ctx's client-interface table exists: the interfaces
// configured for this client and that connection's gateway, else the
// client host's own address alone. Data listen sockets of transfers on the
// connection rotate through it: ozu_NextListenAddress gives the next one
// (the client host's address when ctx is null or the table cannot be
// made). Both may be called from any thread.
void ozu_BuildIfTable(struct ozu_context *ctx);
quor_sockaddr_t ozu_NextListenAddress(struct ozu_context *ctx);
// Puts the gateway session of the current connection, ctx, in its working
// directory 0. When the gateway refuses (after "quor_Chdir" on errFile),
// slot 0 takes the directory the gateway session stays in. 0, or the
// refusal's code.
int ozu_EnterWorkdir(struct ozu_context *ctx);
// From now on a connection that the library opens again by itself after it
// broke gets the session state the shell shows for it: the log, the mask,
// the library settings (where the shell set them) and the working
// directory.
void ozu_WatchReconnects(void);

#endif
