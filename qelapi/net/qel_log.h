// The library's debug log, configured once from QUOR_API_DEBUG,
// QUOR_API_DEBUG_FLAGS and QUOR_API_DEBUG_PATH: a line is written when its
// priority's bit is set in the level, to standard error and the debug file
// as the flags and the caller choose.
#ifndef QEL_LOG_H
#define QEL_LOG_H

extern int qelapi_logging_level;
extern int qelapi_logging_flags;
#define QEL_LOG_STDERR 2
#define QEL_LOG_FILE 4
#define QEL_LOG_BOTH (QEL_LOG_STDERR | QEL_LOG_FILE)
#define QEL_LOG_MSGTRACE 0x10
#define QEL_LOG_ENTRY 0x8000
void qelapi_logging_init(void);
// Tests only: forget the configuration so the next init reads it again.
void qelapi_logging_reset_for_test(void);
void qelapi_logmsg(int priority, const char* funcname, const char* fmt, int log_flags,
                   const char* srcfile, int linenum);
// Formats a message and logs it at `prio` to both sinks, from the calling
// function. Cheap when the priority is off.
void qelapi_logf(int priority, const char* funcname, const char* srcfile, int linenum,
                 const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// Writes count lines as they are to the debug file alone, under the log's
// lock, so that no other entry comes between them; nothing without a file.
void qelapi_logfile_lines(const char* const* lines, int count);
#define QEL_LOG(prio, ...) qelapi_logf((prio), __func__, __FILE__, __LINE__, __VA_ARGS__)
#define QEL_TRACE_ENTRY()                                                                  \
  do {                                                                                     \
    if (qelapi_logging_level & QEL_LOG_ENTRY)                                              \
      qelapi_logmsg(7, __func__, "Entering function\n", QEL_LOG_BOTH, __FILE__, __LINE__); \
  } while (0)

#endif
