// The decrypted batch of a PAM conversation message, as the log-in checks
// and splits it before anything of it reaches the user: every record lies
// inside the batch with a style of 1-4, each text stops at its first zero
// byte, and the messages packed again split back into the same ones. The
// input's first byte is the message count the conversation message gives.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qel_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int count = data[0] % (QEL_PAM_MAX_MESSAGES + 2);
  const unsigned char* batch = data + 1;
  size_t len = size - 1;
  std::vector<qel_pam_msg_t> msgs;
  int rc = qel_pam_split_batch(batch, len, count, &msgs);
  FUZZ_CHECK(rc == 0 || rc == -22);
  if (rc != 0) return 0;
  FUZZ_CHECK(msgs.size() == size_t(count));
  size_t used = 0;
  std::string packed;
  for (const qel_pam_msg_t& m : msgs) {
    FUZZ_CHECK(m.style >= QEL_PAM_PROMPT_ECHO_OFF && m.style <= QEL_PAM_TEXT_INFO);
    FUZZ_CHECK(m.text.find('\0') == std::string::npos);
    used += QEL_PAM_RECORD_HDR + m.text.size();
    uint32_t n = uint32_t(m.text.size());
    unsigned char hdr[QEL_PAM_RECORD_HDR] = {(unsigned char)m.style, 0, 0, 0, (unsigned char)(n >> 24),
                                             (unsigned char)(n >> 16), (unsigned char)(n >> 8), (unsigned char)n};
    packed.append(reinterpret_cast<const char*>(hdr), sizeof hdr);
    packed += m.text;
  }
  FUZZ_CHECK(used <= len);
  std::vector<qel_pam_msg_t> again;
  FUZZ_CHECK(qel_pam_split_batch(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), count, &again) ==
             0);
  FUZZ_CHECK(again.size() == msgs.size());
  for (size_t i = 0; i < msgs.size(); i++)
    FUZZ_CHECK(again[i].style == msgs[i].style && again[i].text == msgs[i].text);
  return 0;
}
