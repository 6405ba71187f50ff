// Inputs that are plans rather than wire bytes: a target that plays the
// gateway reads, field by field, what its gateway answers and does, and
// builds the messages with the codecs. The wire forms themselves are the
// codec targets' work; these targets reach what the client does with the
// values.
//
// fuzz_plan     reads big-endian fields from the front of the input; past
//               its end every field reads 0 and bytes() gives less.
// fuzz_plan_out writes the same fields, for seeds made from named plans.
// fuzz_plan_seeds  with OZU_FUZZ_PLAN_SEEDS=DIR in the environment, writes
//               each named plan into DIR and ends the process: how a
//               target's hand-made seeds in corpus/NAME are (re)made. Call it
//               from LLVMFuzzerInitialize.
#ifndef FUZZ_FUZZ_PLAN_H
#define FUZZ_FUZZ_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

class fuzz_plan {
 public:
  fuzz_plan(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return uint8_t(take(1)); }
  uint16_t u16() { return uint16_t(take(2)); }
  uint32_t u32() { return uint32_t(take(4)); }
  uint64_t u64() { return take(8); }
  // Up to n bytes, fewer at the input's end.
  std::string bytes(size_t n);
  size_t left() const { return size_ - pos_; }

 private:
  uint64_t take(int n);
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class fuzz_plan_out {
 public:
  fuzz_plan_out& u8(uint8_t v) { return put(v, 1); }
  fuzz_plan_out& u16(uint16_t v) { return put(v, 2); }
  fuzz_plan_out& u32(uint32_t v) { return put(v, 4); }
  fuzz_plan_out& u64(uint64_t v) { return put(v, 8); }
  fuzz_plan_out& bytes(const std::string& s) {
    out_ += s;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  fuzz_plan_out& put(uint64_t v, int n);
  std::string out_;
};

void fuzz_plan_seeds(const std::vector<std::pair<std::string, std::string>>& seeds);

#endif
