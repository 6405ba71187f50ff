// The rows of the shell's own commands in the command table.
#include "shell_commands.h"

namespace {

// Each row ties a handler to a short and a full spelling, and the short one is a leading part of
// the full one, as "vers" is of "version". Where a short spelling also begins another command's
// name, it equals its own full name: "r" begins "runique", "su" begins "sunique", "set" begins
// "setcon" and "setdrive", "show" begins "showcon", and "lcd" begins "lcdls". Keep to this when
// adding a row, or one abbreviation could stand for two commands. Synonyms are separate rows with
// the same handler, and the first value is set per row, not per handler.
const CCmdtab shellRows[] = {
    OZU_CMDROW(0, ozu_VerboseCommand, "verbose", "verbose"),
    OZU_CMDROW(0, ozu_VersionCommand, "vers", "version"),
    OZU_CMDROW(0, ozu_SuniqueCommand, "sunique", "sunique"),
    OZU_CMDROW(0, ozu_RuniqueCommand, "runique", "runique"),
    OZU_CMDROW(0, ozu_PromptCommand, "prompt", "prompt"),
    OZU_CMDROW(0, ozu_ProgressCommand, "progress", "progress"),
    OZU_CMDROW(0, ozu_GlobCommand, "glob", "glob"),
    OZU_CMDROW(0, ozu_EchoCommand, "echo", "echo"),
    OZU_CMDROW(0, ozu_CaseCommand, "case", "case"),
    OZU_CMDROW(0, ozu_CacheCommand, "cache", "cache"),
    OZU_CMDROW(0, ozu_BellCommand, "bell", "bell"),
    OZU_CMDROW(0, ozu_SharedMemCommand, "shared_mem", "shared_mem"),
    OZU_CMDROW(0, ozu_AbortCommand, "ab", "abort"),
    OZU_CMDROW(0, ozu_SetIdleCommand, "idle", "idletime"),
    OZU_CMDROW(0, ozu_SetCommand, "set", "set"),
    OZU_CMDROW(1, ozu_EndCommand, "q", "quit"),
    OZU_CMDROW(1, ozu_EndCommand, "ex", "exit"),
    OZU_CMDROW(1, ozu_EndCommand, "end", "end"),
    OZU_CMDROW(1, ozu_EndCommand, "bye", "bye"),
    OZU_CMDROW(1, ozu_HistoryCommand, "hist", "history"),
    OZU_CMDROW(1, ozu_HistSCommand, "r", "r"),
    OZU_CMDROW(1, ozu_FirewallCommand, "fire", "firewall"),
    OZU_CMDROW(0, ozu_DebugCommand, "debug", "debug"),
    OZU_CMDROW(0, ozu_HelpCommand, "help", "help"),
    OZU_CMDROW(0, ozu_SetConCommand, "swi", "switch"),
    OZU_CMDROW(0, ozu_SetConCommand, "setc", "setcon"),
    OZU_CMDROW(1, ozu_ShowConCommand, "showc", "showcon"),
    OZU_CMDROW(0, ozu_ShowConCommand, "lscon", "lsconnections"),
    OZU_CMDROW(0, ozu_OpenCommand, "open", "open"),
    OZU_CMDROW(1, ozu_OpenCommand, "conn", "connect"),
    OZU_CMDROW(1, ozu_CloseCommand, "close", "close"),
    OZU_CMDROW(0, ozu_SetDriveCommand, "setdr", "setdrive"),
    OZU_CMDROW(0, ozu_SuCommand, "su", "su"),
    OZU_CMDROW(1, ozu_OutCommand, "out", "out"),
    OZU_CMDROW(1, ozu_LogCommand, "log", "log"),
    OZU_CMDROW(1, ozu_InCommand, "in", "in"),
    OZU_CMDROW(1, ozu_LpwdCommand, "lpwd", "lpwd"),
    OZU_CMDROW(1, ozu_LlsCommand, "lls", "lls"),
    OZU_CMDROW(1, ozu_LcdCommand, "lcd", "lcd"),
    OZU_CMDROW(1, ozu_LcdLsCommand, "lcdl", "lcdls"),
    OZU_CMDROW(1, ozu_LmkdirCommand, "lmkd", "lmkdir"),
    OZU_CMDROW(1, ozu_LmkdirCommand, "lmd", "lmd"),
    OZU_CMDROW(1, ozu_LsSiteCommand, "lssi", "lssites"),
    OZU_CMDROW(0, ozu_ShowCommand, "show", "show"),
    OZU_CMDROW(0, ozu_KeepCommand, "k", "keep"),
    OZU_CMDROW(0, ozu_FreeCommand, "fr", "free"),
    OZU_CMDROW(0, ozu_AdoptCommand, "ado", "adopt"),
};

}  // namespace

// The array has internal linkage, so other sources reach the rows through this object. A const at
// namespace scope would be internal too; the extern declaration in the included header is what
// makes it visible to them.
const ozu_cmdrows_t ozu_ShellCmdRows = ozu_CmdRows(shellRows);
