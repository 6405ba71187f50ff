// The build-index operation (-X): a new index for an existing archive, made
// from its member headers alone. The scan reads one header block per
// member and seeks over the member's data; at the end the consistency
// member, when the archive has one that agrees, goes into the new header,
// else the index is marked as belonging to an archive without one.
//
// Headers this program does not take are reported and passed over with
// their data; a GNU long-name or pax extended header also takes the member
// it describes with it, since that member's own header carries a cut or
// stand-in name.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "brix_extract.h"
#include "brix_blockio.h"
#include "brix_store_file.h"
#include "quor_api.h"
#include "brix_member_list.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "quor_convert.h"
#include "core_nametext.h"
#include "brix_members.h"

namespace {

const char* const fn = "brix_BuildIndex";

double secondsOf(const struct timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

bool describesNextMember(char t) { return t == 'L' || t == 'K' || t == 'x' || t == 'X'; }

const char* extendedKind(char t) {
  switch (t) {
    case 'L': return "GNU long name";
    case 'K': return "GNU long link name";
    case 'x': case 'X': return "pax extended";
    case 'g': return "pax global";
    default: return "unsupported";
  }
}

// Moves the archive position forward by blocks 512-byte blocks.
int skipBlocks(brix_run_t* run, int fd, uint64_t blocks) {
  if (blocks == 0) return 0;
  return run->loc.brix_archive_loc->skip(run, fd, blocks);
}

constexpr uint64_t PAX_MAX_READ = 1 << 20;

bool sizeFieldOk(const unsigned char block[512]) {
  posix_header_t hdr;
  memcpy(&hdr, block, sizeof hdr);
  uint64_t size = 0;
  return brix_TarSizeField(&hdr, &size) == 0;
}

}  // namespace

int brix_PaxRecordsMatter(const char* data, size_t n, char* key, size_t keySize) {
  static const char* const kept[] = {"path", "linkpath", "size", "uid", "gid", "uname", "gname"};
  auto give = [&](const char* k, size_t len) {
    if (keySize == 0) return 1;
    size_t c = len < keySize - 1 ? len : keySize - 1;
    memcpy(key, k, c);
    key[c] = '\0';
    return 1;
  };
  size_t pos = 0;
  while (pos < n) {
    if (data[pos] == '\0') break;  // the rest of the last block
    size_t len = 0, p = pos;
    while (p < n && data[p] >= '0' && data[p] <= '9' && len <= n) len = len * 10 + size_t(data[p++] - '0');
    if (p == pos || p >= n || data[p] != ' ' || len <= p - pos + 1 || len > n - pos || data[pos + len - 1] != '\n')
      return give("(unreadable records)", 20);
    const char* k = data + p + 1;
    const char* end = data + pos + len - 1;
    const char* eq = static_cast<const char*>(memchr(k, '=', size_t(end - k)));
    if (!eq) return give("(unreadable records)", 20);
    size_t klen = size_t(eq - k);
    for (const char* w : kept)
      if (klen == strlen(w) && memcmp(k, w, klen) == 0) return give(k, klen);
    if (klen >= 10 && memcmp(k, "GNU.sparse", 10) == 0) return give(k, klen);
    pos += len;
  }
  return 0;
}

int brix_PaxRecordsDiffer(const char* data, size_t n, const posix_header_t* hdr, uint64_t* size, char* key,
                          size_t keySize) {
  auto give = [&](const char* k, size_t len) {
    if (keySize == 0) return 1;
    size_t c = len < keySize - 1 ? len : keySize - 1;
    memcpy(key, k, c);
    key[c] = '\0';
    return 1;
  };
  auto number = [](const char* v, size_t len, uint64_t* out) {
    if (len == 0 || len > 19) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < len; i++) {
      if (v[i] < '0' || v[i] > '9') return false;
      x = x * 10 + uint64_t(v[i] - '0');
    }
    *out = x;
    return true;
  };
  // Names compare without trailing slashes: a directory's path record may
  // have one its header has not, or the other way round.
  auto sameName = [](const char* v, size_t len, std::string h) {
    while (len > 1 && v[len - 1] == '/') len--;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h.size() == len && memcmp(h.data(), v, len) == 0;
  };
  std::string name(hdr->thb_name, strnlen(hdr->thb_name, sizeof hdr->thb_name));
  size_t prefixLen = strnlen(hdr->thb_prefix, sizeof hdr->thb_prefix);
  if (prefixLen > 0) name = std::string(hdr->thb_prefix, prefixLen) + "/" + name;
  size_t pos = 0;
  while (pos < n) {
    if (data[pos] == '\0') break;  // the rest of the last block
    size_t len = 0, p = pos;
    while (p < n && data[p] >= '0' && data[p] <= '9' && len <= n) len = len * 10 + size_t(data[p++] - '0');
    if (p == pos || p >= n || data[p] != ' ' || len <= p - pos + 1 || len > n - pos || data[pos + len - 1] != '\n')
      return give("(unreadable records)", 20);
    const char* k = data + p + 1;
    const char* end = data + pos + len - 1;
    const char* eq = static_cast<const char*>(memchr(k, '=', size_t(end - k)));
    if (!eq) return give("(unreadable records)", 20);
    std::string_view kv(k, size_t(eq - k));
    const char* v = eq + 1;
    size_t vlen = size_t(end - v);
    uint64_t x = 0;
    bool agrees = true;
    if (kv == "path") {
      agrees = sameName(v, vlen, name);
    } else if (kv == "linkpath") {
      agrees = sameName(v, vlen, std::string(hdr->thb_linkname, strnlen(hdr->thb_linkname, sizeof hdr->thb_linkname)));
    } else if (kv == "uname" || kv == "gname") {
      const char* f = kv == "uname" ? hdr->thb_uname : hdr->thb_gname;
      agrees = strnlen(f, 32) == vlen && memcmp(f, v, vlen) == 0;
    } else if (kv == "uid" || kv == "gid") {
      agrees = number(v, vlen, &x) && x == brix_TarIdField(kv == "uid" ? hdr->thb_uid : hdr->thb_gid);
    } else if (kv == "size") {
      // The data follows at this size whatever the header says; the index
      // holds any size.
      if (!number(v, vlen, &x)) return give(kv.data(), kv.size());
      *size = x;
    } else if (kv.size() >= 10 && kv.substr(0, 10) == "GNU.sparse") {
      agrees = false;
    }
    if (!agrees) return give(kv.data(), kv.size());
    pos += len;
  }
  return 0;
}

namespace {

// Where the scan of an archive's headers stands.
struct scanState {
  uint64_t running = 0;     // the block the next header is read from
  uint64_t lastHeader = 0;  // the last member header taken
  bool haveLastHeader = false;
  int failedHeaders = 0;
  bool skipDescribed = false;
  // The records of the last pax extended header, which describe the
  // member header after it; paxAt is that header's block.
  std::string paxRecords;
  bool havePax = false;
  uint64_t paxAt = 0;
  int64_t entryNumber = -1;
  int64_t fileObjects = 0;
  bool truncated = false;  // the index ends before a member the archive cuts off
};

// A pax header (block): most records only add what ustar cannot hold
// (times to the nanosecond, extended attributes) or repeat the ustar
// header; an extended header's records are held for the member after it, a
// global one's that change members are reported. 0, or -1 when the archive
// could not be read.
int takePaxHeader(brix_run_t* run, int archiveFd, const unsigned char* block, scanState* sc) {
  posix_header_t hdr;
  memcpy(&hdr, block, sizeof hdr);
  uint64_t size = brix_GetMemberFilesize(&hdr);
  uint64_t dataBlocks = (size + 511) / 512;
  if (dataBlocks > run->arc.brix_archive_blocks - sc->running - 1) dataBlocks = run->arc.brix_archive_blocks - sc->running - 1;
  char key[64] = "(too large to read)";
  bool matters = true;
  std::string records;
  if (size <= PAX_MAX_READ && dataBlocks * 512 >= size) {
    records.assign(size_t(dataBlocks * 512), '\0');
    if (brix_ReadArchive(run, archiveFd, records.size(), records.data()) != ssize_t(records.size())) return -1;
    records.resize(size_t(size));
    matters = block[156] == 'g' && brix_PaxRecordsMatter(records.data(), records.size(), key, sizeof key) != 0;
  } else if (skipBlocks(run, archiveFd, dataBlocks) != 0) {
    return -1;
  }
  if (block[156] == 'x' && !matters) {
    sc->paxRecords.swap(records);
    sc->havePax = true;
    sc->paxAt = sc->running;
  } else if (matters) {
    brix_Log(BRIX_MSG_WARNING,
             "Archive member at block %lu has a %s header (typeflag '%c') that changes its %s, which is not ustar%s\n",
             (unsigned long)sc->running, extendedKind(char(block[156])), char(block[156]), key,
             block[156] == 'x' ? "; the member it describes is not indexed" : "");
    brix_SetExitCode(BRIX_EX_STORAGE);
    if (block[156] == 'x') sc->skipDescribed = true;
  }
  sc->failedHeaders = 0;
  sc->running += 1 + dataBlocks;
  return 0;
}

// Reads the archive header by header, an index entry for each member taken
// into the temporary index, data blocks passed over: 0 at the archive's
// end, a truncated member or a shutdown; -1 after the message.
int scanArchive(brix_run_t* run, int archiveFd, scanState* sc) {
  while (!run->brix_shutdown_signalled && sc->running < run->arc.brix_archive_blocks) {
    if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
      brix_StatusMsg(0, "Index entry %ld: read header block", long(sc->entryNumber + 1));
    unsigned char block[512];
    ssize_t n = brix_ReadArchive(run, archiveFd, sizeof block, block);
    posix_header_t hdr;
    int rc = 0;
    if (n < 0) return -1;
    // A pax header is looked at before the ustar check, which would count
    // even a harmless one (times only) as a failure of the whole scan.
    bool pax = n == ssize_t(sizeof block) && (block[156] == 'x' || block[156] == 'g') &&
               brix_TarHeaderChecksumOk(block) && sizeFieldOk(block);
    if (n < ssize_t(sizeof block)) {
      // A cut inside a header: the index ends before it, as before a cut
      // inside a member's data.
      console_message("", "");
      brix_Log(BRIX_MSG_ERROR, "Archive file %s ends in a part block at block %lu\n", run->arc.brix_archive, (unsigned long)sc->running);
      brix_Log(BRIX_MSG_ERROR, "Archive file %s seems to be truncated. Terminating index after %ld entries\n",
               run->arc.brix_archive, long(run->idx.brix_index_entries));
      brix_SetExitCode(BRIX_EX_STORAGE);
      sc->truncated = true;
      break;
    }
    if (pax) {
      if (takePaxHeader(run, archiveFd, block, sc) != 0) return -1;
      continue;
    }
    rc = brix_GetTarHeader(run, block, &hdr);
    if (rc == BRIX_TAR_EOF) break;
    // The member after a pax header: its records either repeat the
    // header (or give its size) or the member is left out.
    uint64_t paxSize = UINT64_MAX;
    if (sc->havePax && n == ssize_t(sizeof block) && brix_TarHeaderChecksumOk(block)) {
      sc->havePax = false;
      memcpy(&hdr, block, sizeof hdr);
      char key[64] = "";
      if (brix_PaxRecordsDiffer(sc->paxRecords.data(), sc->paxRecords.size(), &hdr, &paxSize, key, sizeof key) != 0) {
        brix_Log(BRIX_MSG_WARNING,
                 "Archive member at block %lu has a %s header (typeflag '%c') that changes its %s, which is not ustar%s\n",
                 (unsigned long)sc->paxAt, extendedKind('x'), 'x', key, "; the member it describes is not indexed");
        brix_SetExitCode(BRIX_EX_STORAGE);
        sc->skipDescribed = true;
      }
      if (paxSize != UINT64_MAX && paxSize != brix_GetMemberFilesize(&hdr)) {
        // The header's own field cannot hold the size (or is wrong):
        // the copy the index is made from gets it in base-256.
        unsigned char* f = reinterpret_cast<unsigned char*>(hdr.thb_size);
        f[0] = 0x80;
        uint64_t v = paxSize;
        for (int i = 11; i >= 1; i--, v >>= 8) f[i] = (unsigned char)(v & 0xFF);
      }
    }
    sc->havePax = false;
    if (rc < 0) {
      uint64_t dataBlocks = 0;
      if (paxSize == UINT64_MAX && n == ssize_t(sizeof block)) memcpy(&hdr, block, sizeof hdr);
      char t = n == ssize_t(sizeof block) ? hdr.thb_typeflag : '\0';
      // Links and devices carry no data whatever their size field says.
      bool noData = t == '1' || t == '2' || t == '3' || t == '4' || t == '6';
      uint64_t size = 0;
      // A header whose size field is no number does not say where its
      // data ends: the next block is read as a header, as GNU tar does.
      if (n == ssize_t(sizeof block) && brix_TarHeaderChecksumOk(block) &&
          (noData || brix_TarSizeField(&hdr, &size) == 0)) {
        // A sound header of a kind this program does not take: its data
        // is passed over, never read as headers, and it says nothing of
        // whether the archive is a tar file.
        if (noData) size = 0;
        dataBlocks = size / 512 + (size % 512 ? 1 : 0);
        if (describesNextMember(t) || t == 'g') {
          brix_Log(BRIX_MSG_WARNING, "Archive member at block %lu has a %s header (typeflag '%c'), which is not ustar%s\n",
                   (unsigned long)sc->running, extendedKind(t), t,
                   describesNextMember(t) ? "; the member it describes is not indexed" : "");
        }
        if (describesNextMember(t)) sc->skipDescribed = true;
        else sc->skipDescribed = false;
        if (dataBlocks > run->arc.brix_archive_blocks - sc->running - 1) dataBlocks = run->arc.brix_archive_blocks - sc->running - 1;
      } else {
        sc->failedHeaders++;
      }
      sc->running += 1 + dataBlocks;
      if (sc->failedHeaders > 2) {
        brix_Log(BRIX_MSG_ERROR, "Hmmmm - %s does not appear to be a POSIX-compliant tar file\n", run->arc.brix_archive);
        return -1;
      }
      if (skipBlocks(run, archiveFd, dataBlocks) != 0) return -1;
      continue;
    }
    sc->failedHeaders = 0;
    bif_entry_t entry;
    uint64_t blocks = 0, size = 0;
    if (brix_IndexFromTarHdr(run, sc->running, &hdr, &entry, &blocks, &size) != 0) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (sc->skipDescribed) {
      char path[300];
      brix_FormIxEntryPathname(&entry, path);
      brix_Log(BRIX_MSG_WARNING, "Member at block %lu (%s) follows an extended header - not indexed\n",
               (unsigned long)sc->running, core_NameText(path).c_str());
      sc->skipDescribed = false;
      if (blocks > run->arc.brix_archive_blocks - sc->running) break;
      sc->running += blocks;
      if (sc->running < run->arc.brix_archive_blocks && skipBlocks(run, archiveFd, blocks - 1) != 0) return -1;
      continue;
    }
    sc->entryNumber++;
    if (sc->entryNumber > run->opt.brix_max_files) {
      brix_Log(BRIX_MSG_ERROR, "Gak - too many member files found on archive file %s. Current limit is %ld\n",
               run->arc.brix_archive, run->opt.brix_max_files);
      brix_Log(BRIX_MSG_ERROR, "Either increase via the -M option or contact the consulting office for help");
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    sc->lastHeader = sc->running;
    sc->haveLastHeader = true;
    if (blocks > run->arc.brix_archive_blocks - sc->running) {
      char path[300];
      brix_FormIxEntryPathname(&entry, path);
      console_message("", "");
      brix_Log(BRIX_MSG_ERROR, "Archive file %s seems to be truncated. Terminating index after %ld entries\n",
               run->arc.brix_archive, long(run->idx.brix_index_entries));
      brix_Log(BRIX_MSG_ERROR, "File appears truncated at: %s 512-byte Blocks: %u Filesize: %lu\n",
               core_NameText(path).c_str(),
               unsigned(blocks), (unsigned long)size);
      brix_SetExitCode(BRIX_EX_STORAGE);
      sc->haveLastHeader = run->idx.brix_index_entries > 0;
      sc->truncated = true;
      break;
    }
    console_message("", "");
    if (run->opt.brix_option_flags & BRIX_OPT_VERBOSE) {
      char path[300];
      brix_FormIxEntryPathname(&entry, path);
      fprintf(stdout, "%s: i %s\n", "BRIX", core_NameText(path).c_str());
    }
    bif_entry_t disk = entry;
    brix_SwapIndexEntry(&disk);
    if (brix_BlockWrite(run, run->idx.brix_tmpIndexFD, run->idx.brix_tmpIndexFile, brix_LocationOf(BRIX_LOCAL_FILE), sizeof disk, &disk) != ssize_t(sizeof disk))
      return -1;
    uint32_t t = entry.bent_type;
    if (t == BTO_FILE || t == BTO_HARDLINK || t == BTO_SYMLINK) {
      brix_SetMemberFileXferSuccess(run, sc->entryNumber, 1);
      sc->fileObjects++;
    }
    run->idx.brix_index_entries++;
    sc->running += blocks;
    if (sc->running >= run->arc.brix_archive_blocks) break;
    if (blocks > 1 && skipBlocks(run, archiveFd, blocks - 1) != 0) return -1;
  }
  return 0;
}

// The new index's header: the archive's consistency member when it is the
// last member taken and agrees with the count, else marked as the index of
// an archive without one. 0 or -1.
int finishIndexHeader(brix_run_t* run, int archiveFd, const scanState* sc) {
  // The consistency member is the last one of archives this program
  // writes; its header block is the last header found.
  uint32_t flags = 0;
  bif_consistency_t cf;
  bool found = sc->haveLastHeader && sc->lastHeader * 512 < run->arc.brix_archive_filesize &&
               brix_ReadArchiveCF(run, archiveFd, run->loc.brix_archive_loc, sc->lastHeader * 512, &cf) == 0;
  if (!found) {
    flags |= BIF_FLAG_NOT_BRIX;
  } else {
    if (cf.bif_brix_filecount != run->idx.brix_index_entries) {
      flags |= BIF_FLAG_NOT_BRIX;
      if (run->opt.brix_debug_level >= 1) {
        fprintf(stderr, "/debug/wrong object count in consistency file.\n");
        fprintf(stderr, "I counted %d, but it says there should be %lu\n", int(run->idx.brix_index_entries),
                (unsigned long)cf.bif_brix_filecount);
      }
    }
    run->idx.brix_index_hdr.bif_cfinfo = cf;
  }
  run->idx.brix_index_flags = flags;
  run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize = run->arc.brix_archive_filesize;
  run->idx.brix_annotation_offset = run->idx.brix_annotation_size = 0;
  brix_BuildIndexHeader(run);
  if (brix_WriteIndexHeader(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), run->idx.brix_tmpIndexFile, &run->idx.brix_index_hdr) != 0) return -1;
  return 0;
}

// The finished temporary index put at the index's name: copied to a
// stored or remote archive's place, renamed beside a local one (a failed
// rename leaves it under its temporary name, *renameFailed). 0 or -1.
int placeNewIndex(brix_run_t* run, bool* renameFailed) {
  if (!run->loc.brix_archive_loc->local) {
    // Copied to the archive's place; the end removes the temporary index.
    brix_StatusMsg(1, "Copying %ld index entries to %s", long(run->idx.brix_index_entries), run->loc.brix_archive_loc->name);
    if (brix_ArchivePipeline(run)->placeIndex(run) != 0) return -1;
  } else {
    close(run->idx.brix_tmpIndexFD);
    run->idx.brix_tmpIndexFD = -1;
    unlink(run->idx.brix_index_filename);
    if (rename(run->idx.brix_tmpIndexFile, run->idx.brix_index_filename) != 0) {
      int e = errno;
      brix_perror("rename");
      brix_Log(BRIX_MSG_ERROR, "Error %d on rename attempt of local index file from %s to %s\n", e,
               run->idx.brix_tmpIndexFile, run->idx.brix_index_filename);
      brix_SetExitCode(BRIX_EX_STORAGE);
      // The finished index stays under its temporary name, which the
      // message gives.
      run->idx.brix_unlinkTmpIndexFile = 0;
      *renameFailed = true;
      return -1;
    }
    // In place now: the index gets the permissions a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    chmod(run->idx.brix_index_filename, 0666 & ~mask);
    free(run->idx.brix_tmpIndexFile);
    run->idx.brix_tmpIndexFile = nullptr;
  }
  return 0;
}

// The closing line of a build-index that placed its index.
void reportBuilt(brix_run_t* run, int64_t fileObjects, const struct timeval& startTv,
                 const struct rusage& startRu) {
  struct timeval nowTv;
  struct rusage nowRu;
  gettimeofday(&nowTv, nullptr);
  getrusage(RUSAGE_SELF, &nowRu);
  char line[1400];
  snprintf(line, sizeof line,
           "%s: Build Index complete for %s, %ld files %ld total objects, size=%s bytes wallclock/user/sys: %.3f %.3f %.3f seconds",
           "BRIX", run->arc.brix_archive, long(fileObjects), long(run->idx.brix_index_entries), u64tostrwc(run->arc.brix_archive_filesize),
           brix_DiffTimeval(&nowTv, &startTv), secondsOf(nowRu.ru_utime) - secondsOf(startRu.ru_utime),
           secondsOf(nowRu.ru_stime) - secondsOf(startRu.ru_stime));
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line);
  if (run->opt.brix_debug_level >= 1 || (run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE)))
    fprintf(stdout, "%s\n", line);
}

}  // namespace

int brix_BuildIndex(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  int result = -1;
  int archiveFd = -1;
  bool renameFailed = false;
  int64_t fileObjects = 0;
  bool truncated = false;
  struct timeval startTv;
  struct rusage startRu;
  brix_SetProgramPhase(BTP_BLDIDX_OPENFILES);
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "Opening Files");
  gettimeofday(&startTv, nullptr);
  getrusage(RUSAGE_SELF, &startRu);
  memset(&run->idx.brix_index_hdr, 0, sizeof run->idx.brix_index_hdr);
  run->idx.brix_index_flags = 0;
  run->idx.brix_annotation_offset = run->idx.brix_annotation_size = 0;
  core_ScopeExit atEnd([&] {
    console_message("", "");
    // A member passed over or cut off makes an exit code: the closing line
    // says FAILED with it, whatever index was placed.
    brix_PrintClosingLine(stdout, result);
    fflush(stdout);
    if (archiveFd >= 0) brix_CloseFile(archiveFd, run->loc.brix_archive_loc);
    if (run->idx.brix_tmpIndexFD >= 0) {
      close(run->idx.brix_tmpIndexFD);
      run->idx.brix_tmpIndexFD = -1;
    }
    if (run->idx.brix_tmpIndexFile && !renameFailed && (run->opt.brix_debug_level < 2 || run->brix_shutdown_signalled)) {
      unlink(run->idx.brix_tmpIndexFile);
      free(run->idx.brix_tmpIndexFile);
      run->idx.brix_tmpIndexFile = nullptr;
    }
  });
  if (brix_InitMemberFileLists(run, int64_t(run->opt.brix_max_files) + 1, 0) != 0) return -1;
  if (run->opt.brix_optind < run->opt.brix_argc || run->opt.brix_input_list_name)
    brix_Log(BRIX_MSG_INFO, "%s: Warning: extraneous file arguments ignored for <build index> command\n", fn);
  if (run->loc.brix_archive_loc->stream) {
    brix_Log(BRIX_MSG_ERROR, "Build-Index operation not supported for piped Archive file\n");
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  {
    struct stat st;
    archiveFd = brix_OpenArchiveFile(run, O_RDONLY, &st);
    if (archiveFd < 0 || run->brix_shutdown_signalled) return -1;
    run->arc.brix_archive_filesize = uint64_t(st.st_size);
    run->arc.brix_archive_blocks = run->arc.brix_archive_filesize / 512 + (run->arc.brix_archive_filesize % 512 ? 1 : 0);
    run->idx.brix_index_entries = 0;
    if (brix_IndexFileDoesExist(run, run->idx.brix_index_filename, brix_IndexOpenLoc(run)) && run->opt.isatty2) {
      int answer = brix_GetYesNo("[build index]", "Overwrite existing index file", run->idx.brix_index_filename);
      if (answer != 1 || run->brix_shutdown_signalled) {
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
    }
    if (brix_CreateTmpIndexFile(run) != 0) return -1;
    if (brix_WriteIndexHeader(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), run->idx.brix_tmpIndexFile, &run->idx.brix_index_hdr) != 0) return -1;

    brix_SetProgramPhase(BTP_BLDIDX_READARCHIVE);
    console_message("Reading archive file", "");
    scanState sc;
    if (scanArchive(run, archiveFd, &sc) != 0) return -1;
    if (run->brix_shutdown_signalled) return -1;
    if (finishIndexHeader(run, archiveFd, &sc) != 0) return -1;
    // Another run may put its own archive or index in place meanwhile: the
    // new index goes only beside the archive it describes, and the pair is
    // looked at once it is in place (not with -H nocfchk).
    const bif_consistency_t own = run->idx.brix_index_hdr.bif_cfinfo;
    static const char* const read = "the one this run read";
    const bool check = !(run->opt.brix_option_flags & BRIX_OPT_NOCFCHK);
    if (check) {
      brix_TestHold("placing");
      if (brix_PlacingArchiveIsOwn(run, fn, run->arc.brix_archive, &own, read) == 0) return -1;
      brix_TestHold("index-next");
    }
    if (placeNewIndex(run, &renameFailed) != 0) return -1;
    if (check && brix_CheckPlacedPair(run, fn, run->arc.brix_archive, run->idx.brix_index_filename, &own, read) != 0)
      return -1;
    fileObjects = sc.fileObjects;
    truncated = sc.truncated;
  }
  reportBuilt(run, fileObjects, startTv, startRu);
  // The index of what precedes the cut is kept, but the run failed.
  result = truncated ? -1 : 0;
  return result;
}
