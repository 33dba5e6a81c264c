/*
 * Writes an embedded Python program into a temporary directory, starts it through the shell with
 * popen and reads its output through the pipe. The constructor starts the child, line() and rest()
 * consume one stream in turn, and the destructor waits for the child to end.
 */
#pragma once
// A client of the sync WebSocket in Python with Debian's python3-websockets, run as a child
// process: each mode connects the way a browser page would and prints what it saw as JSON.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_util.hpp"

namespace zarvo_sync_test {

// The arguments are the mode, the port and what the mode takes: scenario a type id and row ids,
// idle a number of seconds. frames() collects until the socket has been quiet for the given time,
// so an empty list means silence. The sleeps after connecting give the server time to take the
// session in before a push. ping_interval=None turns off the library's own keepalive pings, and
// max_queue=None lets unread frames pile up without a limit.
inline constexpr const char* kWsClientScript = R"PY(
import asyncio, json, sys, urllib.request
import websockets

mode, port = sys.argv[1], int(sys.argv[2])
url = f"ws://127.0.0.1:{port}/api/sync/ws"

def push(changes):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/sync/push",
                                 data=json.dumps({"changes": changes}).encode(),
                                 headers={"content-type": "application/json"})
    return [r["status"] for r in json.load(urllib.request.urlopen(req))["results"]]

async def frames(ws, seconds):
    out = []
    try:
        while True:
            out.append(json.loads(await asyncio.wait_for(ws.recv(), seconds)))
    except asyncio.TimeoutError:
        return out

def connect(**kw):
    return websockets.connect(url, ping_interval=None, **kw)

async def scenario(type_id, rows):
    report = {}
    async with connect() as a, connect() as b:
        await asyncio.sleep(0.3)
        creates = [{"entity_type_id": type_id, "row_id": r, "change_type": "create", "data": {}} for r in rows]
        report["pushed"] = await asyncio.to_thread(push, creates)
        report["a"] = await frames(a, 1.0)
        report["b"] = await frames(b, 0.2)
        async with connect() as late:
            await asyncio.sleep(0.3)
            report["late"] = await frames(late, 0.5)
            report["errors_pushed"] = await asyncio.to_thread(
                push, [{"entity_type_id": type_id, "row_id": rows[0], "change_type": "nope"},
                       {"entity_type_id": type_id, "row_id": rows[0], "change_type": "create"}])
            report["after_errors"] = await frames(a, 1.0) + await frames(late, 0.1)
        await a.send("text frames change nothing")
        waiter = await a.ping(b"x")
        await asyncio.wait_for(waiter, 5)
        report["pong"] = "x"
        report["after_text"] = await frames(a, 0.5)
    print(json.dumps(report))

async def idle(seconds):
    async with connect(max_queue=None) as ws:
        print("connected", flush=True)
        await asyncio.sleep(seconds)
        print(json.dumps(await frames(ws, 1.0)), flush=True)

async def foreign_origin():
    try:
        async with connect(origin="http://evil.example"):
            print("opened")
    except websockets.exceptions.InvalidStatusCode as e:
        print(e.status_code)

if mode == "scenario":
    asyncio.run(scenario(sys.argv[3], sys.argv[4:]))
elif mode == "idle":
    asyncio.run(idle(float(sys.argv[3])))
elif mode == "origin":
    asyncio.run(foreign_origin())
)PY";

// A child that runs the client with `args` and hands over what it printed.
class WsClientProcess {
 public:
  // The shell splits `args` at its spaces, which is how a test passes several arguments in one
  // string. With 2>&1 a Python traceback lands in the output the test compares, so a failed script
  // shows its reason there.
  explicit WsClientProcess(const std::string& args) {
    zarvo_test::write_file(dir_.path / "sync_ws_client.py", kWsClientScript);
    const std::string command =
        "/usr/bin/python3 " + (dir_.path / "sync_ws_client.py").string() + " " + args + " 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    if (!pipe_) throw std::runtime_error("popen failed");
  }
  // pclose waits for the child to exit. The directory member is destroyed after this body, so the
  // script file outlives the process that runs it.
  ~WsClientProcess() {
    if (pipe_) ::pclose(pipe_);
  }
  // A copy would close the same pipe a second time.
  WsClientProcess(const WsClientProcess&) = delete;
  WsClientProcess& operator=(const WsClientProcess&) = delete;

  // The next line it printed (without its end), or empty at its end.
  std::string line() {
    std::string out;
    // The character is kept as an int so that EOF stays distinct from the byte 0xFF. A blank line
    // and the end of the output both give an empty string.
    for (int c; (c = std::fgetc(pipe_)) != EOF && c != '\n';) out.push_back(static_cast<char>(c));
    return out;
  }
  // Everything it printed from here to its end.
  std::string rest() {
    std::string out;
    for (int c; (c = std::fgetc(pipe_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  zarvo_test::TempDir dir_;
  FILE* pipe_ = nullptr;
};

}  // namespace zarvo_sync_test
