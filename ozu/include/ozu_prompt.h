// The prompt template and the yes/no question.
#ifndef OZU_PROMPT_H
#define OZU_PROMPT_H

// The expanded prompt in a buffer of globalDefs.promptLen characters owned
// here, valid until the next call.
const char *ozu_FormatPrompt(const char *promptString);
// 0 yes, 1 all, 2 no, 3 quit, -1 no terminal or end of input; with
// prompting off, 0 without asking.
int ozu_GetYesNo(const char *prompt, const char *object);
// The same question, asked whether prompting is on or off (a command's own
// request to confirm).
int ozu_AskYesNo(const char *prompt, const char *object);

#endif
