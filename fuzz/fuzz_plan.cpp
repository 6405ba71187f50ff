/*
 * Fixed-width reads go through take and fixed-width writes through put; both put the most
 * significant byte first, so a seed reads back field by field.
 */
#include "fuzz_plan.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "fuzz_support.h"

uint64_t fuzz_plan::take(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) {
    v <<= 8;
    // A field cut by the input's end keeps its high bytes: u16 with only 0x12 left gives 0x1200.
    if (pos_ < size_) v |= data_[pos_++];
  }
  return v;
}

std::string fuzz_plan::bytes(size_t n) {
  if (n > left()) n = left();
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

fuzz_plan_out& fuzz_plan_out::put(uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out_.push_back(char((v >> (8 * i)) & 0xff));
  return *this;
}

void fuzz_plan_seeds(const std::vector<std::pair<std::string, std::string>>& seeds) {
  const char* dir = getenv("OZU_FUZZ_PLAN_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  for (const auto& s : seeds) {
    std::ofstream f(std::string(dir) + "/" + s.first, std::ios::binary);
    f << s.second;
    FUZZ_CHECK(f.good());
  }
  exit(0);
}

