/*
 * Builds gwsim configuration text from named blocks that hold lines and nested blocks, rendered in
 * the order they were added. Looking up a section or child by name returns the existing block or
 * makes one, so repeated calls for one user or file add to the same block. Setting a key appends a
 * line and does not replace an earlier one. The functions at the end layer ready-made
 * configurations: aliceConfig, then stripedConfig on top of it, then moversFirstConfig.
 */
#include "gwsim_config.h"

GwsimBlock& GwsimBlock::set(const std::string& key, const std::string& value) {
  lines_.push_back(key + " = " + value);
  return *this;
}

GwsimBlock& GwsimBlock::flag(const std::string& word) {
  lines_.push_back(word);
  return *this;
}

GwsimBlock& GwsimBlock::lines(const std::string& text) {
  size_t at = 0;
  // The last line needs no newline: its end is the text's size, and the step past that ends the
  // loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t b = text.find_first_not_of(" \t", at);
    // Blank lines are dropped, which they must be, since an empty entry in lines_ stands for a
    // nested block.
    if (b < end) {
      // For "  a = 1 " b is 2 and e is 6, so 5 characters, "a = 1", are kept.
      size_t e = text.find_last_not_of(" \t", end - 1);
      lines_.push_back(text.substr(b, e + 1 - b));
    }
    at = end + 1;
  }
  return *this;
}

GwsimBlock& GwsimBlock::block(const std::string& childName) {
  // The empty entry holds the child's place among the lines. It must be pushed together with the
  // block, because render takes the next block for each empty entry.
  lines_.push_back("");
  blocks_.push_back(GwsimBlock(childName));
  return blocks_.back();
}

GwsimBlock& GwsimBlock::child(const std::string& childName) {
  for (GwsimBlock& b : blocks_)
    if (b.name == childName) return b;
  return block(childName);
}

void GwsimBlock::render(std::string& out, int depth) const {
  std::string indent(size_t(depth) * 2, ' ');
  out += indent + name + " = {\n";
  // Lines "Uid = 1", "", "Gid = 2" with one child come out as Uid, the whole child one level
  // deeper, then Gid.
  size_t next = 0;
  for (const std::string& l : lines_) {
    if (l.empty())
      blocks_[next++].render(out, depth + 1);
    else
      out += indent + "  " + l + "\n";
  }
  out += indent + "}\n";
}

GwsimBlock& GwsimConfig::section(const std::string& name) {
  for (GwsimBlock& b : sections_)
    if (b.name == name) return b;
  sections_.push_back(GwsimBlock(name));
  return sections_.back();
}

GwsimConfig& GwsimConfig::runMode(int mode) {
  server().set("server_runmode", mode);
  return *this;
}

GwsimBlock& GwsimConfig::user(const std::string& name, const std::string& password) {
  GwsimBlock& u = section("Users").child(name);
  // An empty password writes no Password line, and the user's block still exists.
  if (!password.empty()) u.set("Password", password);
  return u;
}

GwsimBlock& GwsimConfig::file(const std::string& path) {
  // The quotes are part of the block's name, so lookups match on the quoted path.
  return section("Files").child("\"" + path + "\"");
}

GwsimBlock& GwsimConfig::dir(const std::string& path) {
  GwsimBlock& b = file(path);
  // A block that already has content is returned as it is, so asking for the same directory again
  // does not repeat the Type line.
  return b.empty() ? b.set("Type", "directory") : b;
}

GwsimConfig& GwsimConfig::fault(const std::string& kind, const std::string& rule) {
  section("Faults").set(kind, rule);
  return *this;
}

GwsimBlock& GwsimConfig::cos(int id) { return section("COS").child(std::to_string(id)); }

GwsimConfig& GwsimConfig::group(const std::string& name, long long gid) {
  section("Groups").set(name, gid);
  return *this;
}

GwsimConfig& GwsimConfig::account(const std::string& name, long long code) {
  section("Accounts").set(name, code);
  return *this;
}

std::string GwsimConfig::text() const {
  std::string out;
  for (const GwsimBlock& b : sections_) b.render(out, 0);
  return out;
}

GwsimConfig userConfig(const std::string& name, const std::string& password) {
  GwsimConfig c;
  c.user(name, password);
  return c;
}

GwsimConfig aliceConfig() {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.dir("/home");
  c.dir("/home/alice").set("Uid", 1001);
  return c;
}

GwsimConfig stripedConfig(int width, const char* protocol) {
  GwsimConfig c = aliceConfig();
  c.server().set("startupCOS", 4);
  // StripeLength grows with the width, 65536 for each stripe: width 4 gives 262144. That matches
  // the PacketSize set for the movers below.
  c.cos(4).set("Name", "wide").set("StripeWidth", width).set("StripeLength", width * 65536);
  c.movers().set("Protocol", protocol).set("PacketSize", 65536);
  return c;
}

// Both protocols run with the pairs 1 and 1, 4 and 1, 1 and 4, so no case raises both numbers at
// once.
const MoversFirstCase kMoversFirst[6] = {
    {"mover", 1, 1}, {"pdata", 1, 1}, {"mover", 4, 1}, {"pdata", 4, 1}, {"mover", 1, 4}, {"pdata", 1, 4},
};

GwsimConfig moversFirstConfig(const MoversFirstCase& c) {
  GwsimConfig g = stripedConfig(c.width, c.protocol);
  // At 1 the key is left out, and the configuration is the same as stripedConfig's.
  if (c.perAddress > 1) g.movers().set("PerAddress", c.perAddress);
  return g;
}
