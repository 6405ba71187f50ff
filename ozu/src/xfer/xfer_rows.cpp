// The transfer family's rows of the command table.
#include "xfer_commands.h"

namespace {

// Ties the words of the transfer commands to their handlers. In each row the first word equals the
// second or begins it, and several rows may share one handler, as store, send, replace and mput
// do.
const CCmdtab xferRows[] = {
    OZU_CMDROW(1, ozu_GetCommand, "rec", "recv"),
    OZU_CMDROW(1, ozu_GetCommand, "g", "get"),
    OZU_CMDROW(1, ozu_MgetCommand, "mget", "mget"),
    OZU_CMDROW(1, ozu_CgetCommand, "cget", "cget"),
    OZU_CMDROW(0, ozu_HashCreateCommand, "hashcr", "hashcreate"),
    OZU_CMDROW(0, ozu_HashVerifyCommand, "hashver", "hashverify"),
    OZU_CMDROW(1, ozu_PutCommand, "p", "put"),
    OZU_CMDROW(1, ozu_MputCommand, "st", "store"),
    OZU_CMDROW(1, ozu_MputCommand, "send", "send"),
    OZU_CMDROW(1, ozu_MputCommand, "rep", "replace"),
    OZU_CMDROW(0, ozu_MputCommand, "mput", "mput"),
    OZU_CMDROW(1, ozu_CputCommand, "s", "save"),
    OZU_CMDROW(0, ozu_CputCommand, "cput", "cput"),
    OZU_CMDROW(0, ozu_CpCommand, "cp", "cp"),
    OZU_CMDROW(0, ozu_CpCommand, "c", "copy"),
    OZU_CMDROW(0, ozu_CcpCommand, "ccp", "ccp"),
    OZU_CMDROW(0, ozu_CrenameCommand, "cren", "crename"),
};

}  // namespace

// A const at namespace scope is private to its file by default; the extern declaration in the
// header gives this one external linkage.
const ozu_cmdrows_t ozu_XferCmdRows = ozu_CmdRows(xferRows);
