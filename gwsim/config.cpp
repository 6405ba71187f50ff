// Configuration reader of gwsim. Keys are matched without regard to case;
// an unknown key is an error, so that a mistyped rule never goes unnoticed.
#include "config.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <arpa/inet.h>

#include "config_table.h"
#include "config_values.h"
#include "quorcfgx_stanza.h"

// Site-information fields settable by their own names.
typedef struct site_key {
  const char* name;
  // Where load_server writes the value. It stores four bytes there, so a field listed in site_keys
  // must be 32 bits wide.
  size_t offset;
} site_key_t;

// The key in the configuration is the field's own name, so one more line in the table makes a
// further field settable.
#define SITE_KEY(f) \
  { #f, offsetof(quor_site_info_t, f) }
static const site_key_t site_keys[] = {
    SITE_KEY(server_flags),
    SITE_KEY(server_runmode),
    SITE_KEY(sv_major),
    SITE_KEY(sv_minor),
    SITE_KEY(sv_patch),
    SITE_KEY(sv_prot_major),
    SITE_KEY(sv_prot_minor),
    SITE_KEY(quor_level),
    SITE_KEY(site_quor_flags),
    SITE_KEY(quor_patch_flags),
    SITE_KEY(auth_flags),
    SITE_KEY(auth_crypto_card),
    SITE_KEY(encryption_methods),
    SITE_KEY(port_min),
    SITE_KEY(port_max),
    SITE_KEY(realm_id),
    SITE_KEY(authz_flags),
    SITE_KEY(authz_rsrved1),
    SITE_KEY(authz_rsrved2),
    SITE_KEY(accounting_style),
    SITE_KEY(acct_validation_flag),
    SITE_KEY(max_bg_stages),
    SITE_KEY(max_mbytes_per_iod),
    SITE_KEY(app_copies),
    SITE_KEY(rootUid),
    SITE_KEY(umask),
    SITE_KEY(max_bg_vvs),
    SITE_KEY(bg_stage_flags),
    SITE_KEY(startupCOS),
    SITE_KEY(future5),
    SITE_KEY(future6),
    SITE_KEY(future7),
    SITE_KEY(future8),
    SITE_KEY(future9),
};
#undef SITE_KEY

// Sets what a file that leaves a key out will get; gw_LoadConfig calls it before reading anything,
// so nothing from an earlier load of the same object stays in these fields. Only site is cleared
// with memset, because other members are strings and vectors.
void gw_ConfigDefaults(gw_config_t* cfg) {
  memset(&cfg->site, 0, sizeof cfg->site);
  cfg->site.server_runmode = 1;
  cfg->site.sv_major = 7;
  cfg->site.sv_minor = 4;
  cfg->site.sv_patch = 1;
  cfg->site.sv_prot_major = 67;
  cfg->site.sv_prot_minor = 2;
  cfg->site.quor_level = 741;
  cfg->site.encryption_methods = 2;
  // Octal, 18 in decimal: takes write permission from group and others.
  cfg->site.umask = 022;
  cfg->authMethod = 16;
  cfg->cipher = 2;
  cfg->retryCount = 3;
  cfg->suPolicy = cfg->sudoPolicy = GW_SU_CHALLENGE;
  cfg->journal.clear();
  cfg->root.clear();
  cfg->stageDelayMs = 0;
  cfg->listenAddr = 0;
  cfg->maxOpenFiles = 256;
  cfg->listOrder = 0;
  cfg->users.clear();
  cfg->rules.clear();
  cfg->tables = gw_tables_t{};
  cfg->ident = gw_idtables_t{};
  cfg->downConnections = 0;
  cfg->shuffleCount = 0;
  cfg->shuffleIdleMs = 5;
  cfg->levelOverride = 0;
  cfg->overrideMajor = cfg->overrideMinor = 0;
  // Modules come last, so their defaults win over the values above.
  for (size_t i = 0; i < gw_config_module_count; i++)
    if (gw_config_modules[i].defaults) gw_config_modules[i].defaults(cfg);
}

// Builds messages such as "gw.conf:12: bad Version" and returns the error code, so a loader can
// report and leave in one statement.
static int fail(std::string* err, const char* path, unsigned line, const std::string& why) {
  *err = std::string(path) + ":" + std::to_string(line) + ": " + why;
  return -22;
}

static bool key_is(const quor_cfg_stanza_t* e, const char* name) {
  return strcasecmp(e->KeyString, name) == 0;
}

// Null for flags, blocks and keys without a value. load_server rejects all of these; load_user
// still lets flags and module keys through.
static const char* value_of(const quor_cfg_stanza_t* e) {
  return e->type == CFG_SIMPLE_TYPE && e->KeyValue ? e->KeyValue : nullptr;
}

// A Server key some module reads: 1 taken, 0 none did, -22 with *err.
static int module_server_key(quor_cfg_stanza_t* e, gw_config_t* cfg, const char* path,
                             std::string* err) {
  // The modules are asked in table order, and the first one that takes the key or fails on it ends
  // the search.
  for (size_t i = 0; i < gw_config_module_count; i++) {
    if (!gw_config_modules[i].serverKey) continue;
    // Starts at the key's own line; the module gets a pointer and may move it, for instance to an
    // entry inside a block.
    unsigned line = e->LineNum;
    std::string why;
    int rc = gw_config_modules[i].serverKey(e, cfg, &line, &why);
    if (rc < 0) return fail(err, path, line, why);
    if (rc > 0) return 1;
  }
  return 0;
}

// The same for a key of a user block.
static int module_user_key(quor_cfg_stanza_t* e, gw_user_t* u, const char* path,
                           std::string* err) {
  for (size_t i = 0; i < gw_config_module_count; i++) {
    if (!gw_config_modules[i].userKey) continue;
    unsigned line = e->LineNum;
    std::string why;
    int rc = gw_config_modules[i].userKey(e, u, &line, &why);
    if (rc < 0) return fail(err, path, line, why);
    if (rc > 0) return 1;
  }
  return 0;
}

static int load_server(quor_cfg_stanza_t* block, gw_config_t* cfg, const char* path,
                       std::string* err) {
  for (quor_cfg_stanza_t* e = block->substanzaList; e; e = e->next) {
    const char* v = value_of(e);
    // Tested before the key is looked at, so this holds for module keys as well: a Server key
    // cannot be a flag or a block.
    if (!v)
      return fail(err, path, e->LineNum, std::string("Server key needs a value: ") + e->KeyString);
    int64_t n;
    if (key_is(e, "ProtocolLevel")) {
      uint32_t lv[2];
      // Parsed into a local array first, so a bad value leaves the site fields untouched. "67.2"
      // gives major 67 and minor 2.
      if (gw_ParseDotted(v, lv, 2) < 0) return fail(err, path, e->LineNum, "bad ProtocolLevel");
      cfg->site.sv_prot_major = lv[0];
      cfg->site.sv_prot_minor = lv[1];
    } else if (key_is(e, "Version")) {
      uint32_t ver[3];
      if (gw_ParseDotted(v, ver, 3) < 0) return fail(err, path, e->LineNum, "bad Version");
      cfg->site.sv_major = ver[0];
      cfg->site.sv_minor = ver[1];
      cfg->site.sv_patch = ver[2];
    } else if (key_is(e, "AuthMethod") || key_is(e, "Cipher")) {
      // Both keys are unsigned 32-bit words and share one range; the assignment below picks the
      // field.
      if (gw_ParseNumber(v, 0, 0xffffffffLL, &n) < 0)
        return fail(err, path, e->LineNum, std::string("bad number for ") + e->KeyString);
      (key_is(e, "Cipher") ? cfg->cipher : cfg->authMethod) = uint32_t(n);
    } else if (key_is(e, "RetryCount")) {
      if (gw_ParseNumber(v, 0, 0x7fffffffLL, &n) < 0)
        return fail(err, path, e->LineNum, "bad RetryCount");
      cfg->retryCount = int(n);
    } else if (key_is(e, "Journal")) {
      cfg->journal = v;
    } else if (key_is(e, "Address")) {
      struct in_addr a;
      if (inet_pton(AF_INET, v, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return fail(err, path, e->LineNum, "Address is a loopback address (127.x.y.z)");
      // Kept in host byte order, so it has to be converted back before it goes into a socket
      // address.
      cfg->listenAddr = ntohl(a.s_addr);
    } else if (key_is(e, "StageDelay")) {
      if (gw_ParseNumber(v, 0, 600000, &n) < 0) return fail(err, path, e->LineNum, "bad StageDelay");
      cfg->stageDelayMs = uint32_t(n);
    } else if (key_is(e, "MaxOpenFiles")) {
      if (gw_ParseNumber(v, 1, 65536, &n) < 0) return fail(err, path, e->LineNum, "bad MaxOpenFiles");
      cfg->maxOpenFiles = uint32_t(n);
    } else if (key_is(e, "ListOrder")) {
      if (strcasecmp(v, "byte") == 0) cfg->listOrder = 0;
      else if (strcasecmp(v, "reverse") == 0) cfg->listOrder = 1;
      else if (strcasecmp(v, "random") == 0) cfg->listOrder = 2;
      else return fail(err, path, e->LineNum, "ListOrder is byte, reverse or random");
    } else if (key_is(e, "Root")) {
      cfg->root = v;
    } else if (int taken = module_server_key(e, cfg, path, err)) {
      // A negative result already has its message in *err; 1 means the key is done. Modules are
      // asked before the site table, so a module can claim a name that is also listed there.
      if (taken < 0) return taken;
    } else {
      const site_key_t* k = nullptr;
      for (const site_key_t& s : site_keys)
        if (strcasecmp(s.name, e->KeyString) == 0) k = &s;
      if (!k) return fail(err, path, e->LineNum, std::string("unknown Server key ") + e->KeyString);
      // The range covers signed and unsigned fields alike. -1 and 4294967295 both end up as
      // 0xffffffff, and the field's own type decides how that reads.
      if (gw_ParseNumber(v, INT32_MIN, 0xffffffffLL, &n) < 0)
        return fail(err, path, e->LineNum, std::string("bad number for ") + e->KeyString);
      uint32_t word = uint32_t(n);
      // Copies the bits to the field's offset, which works for int and unsigned fields without a
      // case for each.
      memcpy(reinterpret_cast<char*>(&cfg->site) + k->offset, &word, sizeof word);
    }
  }
  return 0;
}

static int load_user(quor_cfg_stanza_t* ue, gw_config_t* cfg, const char* path, std::string* err) {
  if (ue->type != CFG_COMPOUND_TYPE)
    return fail(err, path, ue->LineNum, std::string("user needs a block: ") + ue->KeyString);
  // Users collect in cfg across all Users blocks, so a name repeated in a later block is caught
  // too.
  if (gw_FindUser(cfg, ue->KeyString))
    return fail(err, path, ue->LineNum, std::string("user given twice: ") + ue->KeyString);
  gw_user_t u{};
  u.name = ue->KeyString;
  // A user without Uid or Gid gets the nobody id rather than 0, which would be root.
  u.uid = u.gid = GW_NOBODY_ID;
  // Means "not given". gw_HandleLoginCombo then uses the server's count, while a configured 0
  // stays 0 and logs the user in without a challenge.
  u.retryCount = -1;
  for (quor_cfg_stanza_t* e = ue->substanzaList; e; e = e->next) {
    const char* v = value_of(e);
    int64_t n;
    if (e->type == CFG_FLAG_TYPE && key_is(e, "next-token")) {
      u.nextTokenFlag = 1;
    } else if (e->type == CFG_FLAG_TYPE && key_is(e, "clear-password")) {
      u.clearPassword = 1;
    } else if (int taken = module_user_key(e, &u, path, err)) {
      // Modules are asked before the test for a missing value, so a module's user key may be a
      // flag or a block, unlike a Server key.
      if (taken < 0) return taken;
    } else if (!v) {
      return fail(err, path, e->LineNum, std::string("unknown user key ") + e->KeyString);
    } else if (key_is(e, "Password")) {
      u.password = v;
    } else if (key_is(e, "Home")) {
      u.home = v;
    } else if (key_is(e, "NextToken")) {
      u.nextToken = v;
    } else if (key_is(e, "Keytab")) {
      u.keytab = v;
    } else if (key_is(e, "Uid") || key_is(e, "Gid")) {
      if (gw_ParseNumber(v, 0, 0xffffffffLL, &n) < 0)
        return fail(err, path, e->LineNum, std::string("bad number for ") + e->KeyString);
      (key_is(e, "Uid") ? u.uid : u.gid) = uint32_t(n);
    } else if (key_is(e, "Groups") || key_is(e, "Accounts")) {
      // Groups and Accounts have the same syntax; the key only chooses which list is filled.
      if (gw_ParseIdList(v, key_is(e, "Groups") ? &u.groups : &u.accounts) < 0)
        return fail(err, path, e->LineNum, std::string("bad list for ") + e->KeyString);
    } else if (key_is(e, "RetryCount")) {
      if (gw_ParseNumber(v, 0, 0x7fffffffLL, &n) < 0)
        return fail(err, path, e->LineNum, "bad RetryCount");
      u.retryCount = int(n);
    } else {
      return fail(err, path, e->LineNum, std::string("unknown user key ") + e->KeyString);
    }
  }
  // Added only once the whole block has been read, so a faulty user never appears in cfg. Growing
  // the vector may move the records, so no pointer to a user may be held while loading goes on.
  cfg->users.push_back(std::move(u));
  return 0;
}

static const gw_config_module_t* block_module(const char* name) {
  for (size_t i = 0; i < gw_config_module_count; i++) {
    const gw_config_module_t* m = &gw_config_modules[i];
    // A module needs both functions to own a block; the first match in table order wins. With no
    // match the caller reports an unknown block.
    if (m->ownsBlock && m->loadBlock && m->ownsBlock(name)) return m;
  }
  return nullptr;
}

int gw_LoadConfig(const char* path, gw_config_t* cfg, std::string* err) {
  gw_ConfigDefaults(cfg);
  // The parser cannot tell a missing file from a bad one.
  FILE* probe = fopen(path, "r");
  // Opened only to learn the reason from errno, which then goes into the message; the parser opens
  // the file by its path again.
  if (!probe) {
    *err = std::string("cannot open ") + path + ": " + strerror(errno);
    return -22;
  }
  fclose(probe);
  quor_cfg_stanza_t* head = nullptr;
  int perr = 0, line = 0;
  if (quor_CfgParse(path, &head, &perr, &line) < 0)
    return fail(err, path, unsigned(line), "cannot parse (" + std::to_string(perr) + ")");
  int rc = 0;
  // Blocks are handled in file order and the first error stops the loop. A key repeated in a later
  // Server block replaces the earlier value.
  for (quor_cfg_stanza_t* e = head; e && rc == 0; e = e->next) {
    if (e->type != CFG_COMPOUND_TYPE) {
      rc = fail(err, path, e->LineNum, std::string("expected a block: ") + e->KeyString);
    } else if (key_is(e, "Server")) {
      rc = load_server(e, cfg, path, err);
    } else if (key_is(e, "Users")) {
      for (quor_cfg_stanza_t* u = e->substanzaList; u && rc == 0; u = u->next)
        rc = load_user(u, cfg, path, err);
    } else if (const gw_config_module_t* m = block_module(e->KeyString)) {
      // Reached only for names other than Server and Users, so a module cannot take over those two
      // blocks.
      rc = m->loadBlock(e, cfg, path, err);
    } else {
      rc = fail(err, path, e->LineNum, std::string("unknown block ") + e->KeyString);
    }
  }
  // Runs after a failed block as well. The error text was copied into *err, so it outlives the
  // tree.
  quor_CfgFree(head);
  if (rc == 0 && cfg->levelOverride) {
    // Applied after all blocks, so the override wins over a ProtocolLevel key wherever that stands
    // in the file.
    cfg->site.sv_prot_major = cfg->overrideMajor;
    cfg->site.sv_prot_minor = cfg->overrideMinor;
  }
  return rc;
}
