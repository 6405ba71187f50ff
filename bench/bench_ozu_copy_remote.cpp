// ozu's cp between two connections, each on its own gwsim, against plain
// loopback TCP in the same run, whole process against whole process: the
// server method (the source gateway's movers send to the sink gateway's
// listen sockets) at stripe widths 1, 4 and 32 with a block size of 8 MiB
// beside a TCP client (bench_tcp_peer) receiving the same bytes over as
// many streams into 8 MiB buffers, and the local method (a reader and a
// writer in the shell over two buffers) beside a TCP client relaying one
// stream from one peer to another over two 8 MiB buffers. Both gwsims use
// the memory store, so that the figures measure the transport and the
// shell, not the host file system. Each case runs `rounds` times, ozu and
// TCP in turn (a different one first each round), the copy's sink removed
// between runs; printed are the medians, the CPU seconds of the ozu
// process and of the TCP client (and of its peers, which stand where the
// gateways' movers stand), then the ratios' least and median with the load.
//
//   bench_ozu_copy_remote [MiB [rounds]]     (defaults 1024, 3)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "bench_support.h"

namespace {

constexpr size_t kBlock = 8u << 20;

std::string config()
{
  GwsimConfig c = aliceConfig();
  c.dir("/data").set("Uid", 1001).set("Mode", "0755");
  return c.text() + "Movers = {\n Store = memory\n PacketSize = 8388608\n}\n";
}

}  // namespace

int main(int argc, char **argv)
{
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  uint64_t size = mib << 20;
  GwsimFixture src(config());
  GwsimFixture dst(config());
  if (!src.running() || !dst.running()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  ozuHome(src);
  ozuHome(dst);
  {
    // A real file: the memory store still stops at a source's holes.
    int fd = open((src.rootDir() + "/data/x").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(kBlock, 'q');
    for (uint64_t w = 0; w < size; w += kBlock)
      if (write(fd, buf.data(), std::min<uint64_t>(kBlock, size - w)) < 0)
        return 1;
    close(fd);
  }
  struct Case {
    const char *name;
    const char *opts;
    int width;  // stripes, and TCP streams
  } cases[] = {
      {"server, width 1", "", 1},
      {"server, width 4", "", 4},
      {"server, width 32", "", 32},
      {"local", "-m local ", 1},
  };
  printf("cp of %llu MiB between two connections (medians of %d; CPU: user+system s of the ozu process,\n"
         "of the TCP client and of its peers; %s)\n",
         (unsigned long long)mib, rounds, benchLoad().c_str());
  printf("%-18s %9s %9s %9s %9s %9s %9s %9s %7s\n", "case", "ozu s", "ozu CPU", "ozu MB/s", "tcp s", "tcp CPU",
         "peer CPU", "tcp MB/s", "ratio");
  int n = 0;
  std::vector<std::pair<std::string, std::vector<double>>> ratios;
  for (const Case &c : cases) {
    std::vector<double> walls, cpus, tcps, tcpCpus, peerCpus, ratio;
    BenchTcp tcp;
    tcp.mode = c.opts[0] != '\0' ? "relay" : "get";
    tcp.streams = c.width;
    tcp.bytes = size;
    tcp.buffer = kBlock;
    for (int r = 0; r < rounds; ++r) {
      BenchRun o, t;
      benchTurns(r, {
          [&] {
            std::string sink = "/data/y" + std::to_string(n++);
            std::vector<std::string> env = {"QUOR_STRIPE_WIDTH=" + std::to_string(c.width),
                                            "QUOR_BLOCKSIZE=" + std::to_string(kBlock)};
            std::string cmds = "open -q -A combo -d b -h 127.0.0.1 -p " + std::to_string(dst.port()) +
                               " -l alice; cp " + c.opts + "a:/data/x b:" + sink;
            ProgramLaunch launch = benchOzuLaunch(OZU_BENCH_PATH, src, cmds, env);
            launch.outPath.clear();
            o = benchRun(launch);
            if (o.status != 0) {
              fprintf(stderr, "%s: ozu exited %d\n%s%s", c.name, o.status, o.out.c_str(), o.err.c_str());
              exit(1);
            }
            unlink((dst.rootDir() + sink).c_str());
          },
          [&] {
            t = benchTcp(tcp);
            if (t.status != 0) {
              fprintf(stderr, "%s: tcp failed %d\n%s", c.name, t.status, t.err.c_str());
              exit(1);
            }
          },
      });
      walls.push_back(o.seconds);
      cpus.push_back(o.cpu);
      tcps.push_back(t.seconds);
      tcpCpus.push_back(t.cpu);
      peerCpus.push_back(t.peerCpu);
      ratio.push_back(t.seconds / o.seconds);
    }
    double w = benchMedian(walls), t = benchMedian(tcps);
    double mb = double(size) / 1e6;
    printf("%-18s %9.2f %9.2f %9.1f %9.2f %9.2f %9.2f %9.1f %7.2f\n", c.name, w, benchMedian(cpus), mb / w, t,
           benchMedian(tcpCpus), benchMedian(peerCpus), mb / t, benchMedian(ratio));
    fflush(stdout);
    ratios.push_back({c.name, ratio});
  }
  for (const auto &r : ratios)
    benchBeside("cp " + r.first + ", TCP's time over ozu's (whole runs)", r.second, "no goal names it");
  return 0;
}
