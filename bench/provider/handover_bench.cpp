// The hand-over from one provider to the next under the real service manager: the provider
// installed as the README says in a machine booted with the distribution's systemd, callers on
// six connections at once while the running provider is sent SIGTERM every 0.7 s. Reports, for
// raw status calls (a connection each: connect, one status frame, its answer) the calls answered
// and those closed unanswered per provider end, and for the command line (`orvane status`) the
// calls that failed, with what they said. Root only.
//
//   handover_bench [SECONDS]   (60 by default)
#include <cstdio>
#include <string>

#include "tests/support/service_manager.h"

namespace {

// Runs in the machine as root: `mode` raw or cli, for `seconds`.
constexpr const char* kDriver =
    R"(import os, signal, socket, struct, subprocess, sys, threading, time
mode, seconds = sys.argv[1], float(sys.argv[2])
path = "/run/orvane/provider.sock"
header = struct.Struct(">IBQ")
stop = time.monotonic() + seconds
counts = {"answered": 0, "closed": 0, "refused": 0, "failed": 0, "ends": 0}
said = {}
lock = threading.Lock()
def add(key, text=None):
    with lock:
        counts[key] += 1
        if text is not None:
            said[text] = said.get(text, 0) + 1
def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data
def raw():
    ident = 0
    while time.monotonic() < stop:
        ident += 1
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(60)
        try:
            s.connect(path)
        except OSError:
            add("refused")
            s.close()
            continue
        try:
            s.sendall(header.pack(0, 5, ident))
            head = read_exact(s, header.size)
            body = None if head is None else read_exact(s, header.unpack(head)[0])
            add("answered" if body is not None else "closed")
        except OSError:
            add("closed")
        finally:
            s.close()
def cli():
    while time.monotonic() < stop:
        done = subprocess.run(["orvane", "status"], capture_output=True, text=True, timeout=120)
        if done.returncode == 0:
            add("answered")
        else:
            add("failed", (done.stdout + done.stderr).strip()[:160])
def term():
    while time.monotonic() < stop:
        time.sleep(0.7)
        pid = subprocess.run(["systemctl", "show", "-p", "MainPID", "--value",
                              "orvane-provider.service"], capture_output=True, text=True).stdout
        if pid.strip() not in ("", "0"):
            try:
                os.kill(int(pid), signal.SIGTERM)
                add("ends")
            except ProcessLookupError:
                pass
workers = [threading.Thread(target=raw if mode == "raw" else cli) for _ in range(6)]
workers.append(threading.Thread(target=term))
for w in workers:
    w.start()
for w in workers:
    w.join()
print(mode, " ".join("%s=%d" % kv for kv in counts.items()))
if mode == "raw":
    print("raw calls closed unanswered per provider end: %.2f" % (counts["closed"] / max(counts["ends"], 1)))
for text, n in sorted(said.items(), key=lambda kv: -kv[1])[:5]:
    print("  %d x %s" % (n, text))
)";

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "60";
  if (auto reason = support::SystemdMachine::unavailable_reason()) {
    std::fprintf(stderr, "handover_bench: %s\n", reason->c_str());
    return 77;
  }
  support::SystemdMachine machine({"handover", {ORVANE_SOURCE_DIR, ORVANE_BUILD_DIR}});
  auto installed =
      machine.run("set -e\ncmake --install " ORVANE_BUILD_DIR
                  " --prefix /usr/local >/dev/null\n"
                  "systemd-sysusers && systemd-tmpfiles --create orvane-provider.conf\n"
                  "systemctl daemon-reload && systemctl enable --now orvane-provider.socket\n",
                  std::chrono::seconds(300));
  if (!installed.ok()) {
    std::fprintf(stderr, "handover_bench: the install failed: %s\n", installed.output.c_str());
    return 1;
  }
  const auto limit = std::chrono::seconds(std::stoi(seconds) + 300);
  for (const char* mode : {"raw", "cli"}) {
    auto run = machine.run("cat >/run/handover.py <<'EOF'\n" + std::string(kDriver) +
                               "EOF\npython3 /run/handover.py " + mode + " " + seconds,
                           limit);
    std::printf("%s%s", run.output.c_str(), run.ok() ? "" : "(the driver failed)\n");
  }
  return 0;
}
