/*
 * Provides the two sound servers that TestSoundServer::from_environment can pick between. One
 * wraps PulseServer and makes tones with PulseAudio's own sine modules. The other runs
 * dbus-daemon, pipewire, wireplumber and pipewire-pulse in a private temporary directory, creates
 * the shared devices, and waits until the defaults hold. Processes started by add_tone_source,
 * play_tone and keep_warm go into the shared helpers_ vector. Every stop and kill clears helpers_
 * first, so those clients end before the server they talk to. pactl, list, play and keep_warm run
 * the PulseAudio command-line clients against whatever server PULSE_SERVER names.
 */
#include "test_sound_server.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/pulse_server.hpp"

namespace talvora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// PulseServer owns the daemon's lifecycle, and tones come from server-side modules. Here helpers_
// only ever receives keep_warm's readers.
class PulseAudioDaemon : public TestSoundServer {
 public:
  void start() override { server_.start(); }
  void stop() override {
    // Clearing helpers_ first means its client processes end before the daemon they are connected
    // to.
    helpers_.clear();
    server_.stop();
  }
  void kill() override {
    helpers_.clear();
    server_.kill();
  }
  bool is_pipewire() const override { return false; }
  void add_tone_source(const std::string& name, int hz) override {
    load({"module-sine-source", "source_name=" + name, "frequency=" + std::to_string(hz)});
  }
  void play_tone(const std::string& sink, int hz) override {
    load({"module-sine", "sink=" + sink, "frequency=" + std::to_string(hz)});
  }

 private:
  // module is taken by value so "load-module" can be prepended in place. After the insert,
  // module[1] is the module name. For example, {"module-sine", "sink=speakers", "frequency=440"}
  // fails as "pulseaudio: module-sine".
  void load(std::vector<std::string> module) const {
    module.insert(module.begin(), "load-module");
    if (pactl(module).exit_code != 0) throw std::runtime_error("pulseaudio: " + module[1]);
  }

  PulseServer server_;
};

// PipeWire keeps the default devices in WirePlumber's metadata: without WirePlumber (which wants
// a session bus) pipewire-pulse answers "set-default-sink" with "Not supported".
class PipeWireDaemons : public TestSoundServer {
 public:
  // mkdtemp replaces the XXXXXX in the buffer itself, which is why pattern.data() is passed and
  // pattern is then kept as the directory. setenv with overwrite 1 points every later client in
  // this process at the private socket.
  PipeWireDaemons() {
    std::string pattern = (fs::temp_directory_path() / "talvora-pipewire-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    runtime_ = directory_ + "/runtime";
    // With autospawn off, a client that cannot reach the private socket fails instead of starting
    // a server of its own.
    std::ofstream(directory_ + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_SERVER", ("unix:" + runtime_ + "/pulse/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (directory_ + "/client.conf").c_str(), 1);
    start();
  }
  // The daemons must be stopped before their directory and sockets are removed. Removal errors are
  // ignored so the destructor never throws.
  ~PipeWireDaemons() override {
    stop();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // start() stops any running set first, so it can be called again to restart. Removing runtime_
  // and state drops stale sockets and defaults left over from an earlier run, so the waits below
  // see fresh files.
  void start() override {
    stop();
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
    fs::remove_all(directory_ + "/state", ignored);  // WirePlumber's remembered defaults
    fs::create_directories(runtime_);
    // The XDG runtime directory is expected to be accessible to its owner only, so it is set to
    // exactly 0700.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const std::string bus = "unix:path=" + runtime_ + "/bus";
    // Every daemon gets the same private runtime, home, config, state and bus, so they find one
    // another and nothing outside. Each one's output goes to <log>.log in directory_, which the
    // error messages point to.
    const auto spawn = [&](const std::vector<std::string>& argv, const std::string& log) {
      SpawnOptions options;
      options.env = {{"XDG_RUNTIME_DIR", runtime_},
                     {"HOME", directory_},
                     {"XDG_CONFIG_HOME", directory_ + "/config"},
                     {"XDG_STATE_HOME", directory_ + "/state"},
                     {"DBUS_SESSION_BUS_ADDRESS", bus}};
      options.output_file = directory_ + "/" + log + ".log";
      return ScopedProcess::spawn(argv, options);
    };
    // Polls for up to 30 seconds for a socket file to appear.
    const auto wait_for = [&](const std::string& path, const char* what) {
      if (!eventually([&] { return fs::exists(path); }, 30s)) {
        throw std::runtime_error(std::string(what) + " did not start, see " + directory_);
      }
    };
    // The order matters. The bus comes first because WirePlumber needs it, and pipewire comes
    // before its two clients. WirePlumber has no socket to wait for; the defaults loop below waits
    // for it instead.
    bus_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, "bus");
    wait_for(runtime_ + "/bus", "dbus-daemon");
    pipewire_ = spawn({"pipewire"}, "pipewire");
    wait_for(runtime_ + "/pipewire-0", "pipewire");
    wireplumber_ = spawn({"wireplumber"}, "wireplumber");
    pulse_ = spawn({"pipewire-pulse"}, "pipewire-pulse");
    wait_for(runtime_ + "/pulse/native", "pipewire-pulse");

    // These create the devices both servers offer: the sink "speakers", the sink "micfeed", and
    // "mic", a source remapped from micfeed's monitor.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=speakers"},
          {"load-module", "module-null-sink", "sink_name=micfeed"},
          {"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=mic"}}) {
      if (pactl(args).exit_code != 0) throw std::runtime_error("pipewire-pulse: " + args[1]);
    }
    // The defaults take once WirePlumber runs and has seen the new nodes.
    const bool defaults = eventually(
        [&] {
          // Both defaults are re-sent on every poll, since they only take once WirePlumber has
          // seen the nodes. The trailing "\n" in the checks below demands the exact name, so a
          // sink named "speakers2" would not count.
          pactl({"set-default-sink", "speakers"});
          pactl({"set-default-source", "mic"});
          const std::string info = pactl({"info"}).output;
          return info.find("Default Sink: speakers\n") != std::string::npos &&
                 info.find("Default Source: mic\n") != std::string::npos;
        },
        30s);
    if (!defaults) throw std::runtime_error("WirePlumber did not take the defaults");
  }

  void stop() override {
    helpers_.clear();
    // The processes are stopped in the reverse of their start order, so each client stops before
    // the daemon it depends on.
    for (ScopedProcess* process : {&pulse_, &wireplumber_, &pipewire_, &bus_}) process->stop();
  }

  void kill() override {
    helpers_.clear();
    // Only pipewire-pulse, the server the clients use, gets signal 9. The remaining daemons are
    // then stopped normally.
    pulse_.stop(9);
    stop();
  }

  bool is_pipewire() const override { return true; }
  void add_tone_source(const std::string& name, int hz) override {
    // pipewire-pulse has no sine module, so sox feeds a FIFO that module-pipe-source reads. The
    // format, rate and channels here match sine()'s raw output. A name already used in this
    // directory makes mkfifo fail and throws.
    const std::string fifo = directory_ + "/" + name + ".fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
    if (pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo,
               "format=s16le", "rate=16000", "channels=1"})
            .exit_code != 0) {
      throw std::runtime_error("pipewire-pulse: module-pipe-source");
    }
    // sine(hz, "-") makes sox write raw samples to standard output, and output_file sends that
    // output into the FIFO.
    helpers_.push_back(ScopedProcess::spawn(sine(hz, "-"), {.output_file = fifo}));
  }
  void play_tone(const std::string& sink, int hz) override {
    // Each frequency's WAV file is generated once and reused from then on. paplay then plays its
    // 600 seconds into the sink.
    const std::string wav = directory_ + "/sine-" + std::to_string(hz) + ".wav";
    if (!fs::exists(wav) && run_command(sine(hz, wav)).exit_code != 0) {
      throw std::runtime_error("sox could not make " + wav);
    }
    helpers_.push_back(play(sink, wav));
  }

 private:
  // sox writing 10 minutes of a 16 kHz mono sine to `file` ("-": raw, to standard output).
  static std::vector<std::string> sine(int hz, const std::string& file) {
    std::vector<std::string> argv{"sox", "-n", "-r", "16000", "-c",
                                  "1",   "-b", "16", "-e",    "signed-integer"};
    // With "-" as the file, sox cannot take the type from a file extension, so raw is named
    // explicitly. A path ending in .wav gets WAV from its extension.
    if (file == "-") argv.insert(argv.end(), {"-t", "raw"});
    argv.insert(argv.end(), {file, "synth", "600", "sine", std::to_string(hz)});
    return argv;
  }

  std::string directory_;
  std::string runtime_;
  ScopedProcess bus_;
  ScopedProcess pipewire_;
  ScopedProcess wireplumber_;
  ScopedProcess pulse_;
};

}  // namespace

// An unset variable means pulseaudio. Any name other than the two known ones throws.
std::unique_ptr<TestSoundServer> TestSoundServer::from_environment() {
  const char* chosen = std::getenv("TALVORA_TEST_SOUND_SERVER");
  const std::string name = chosen != nullptr ? chosen : "pulseaudio";
  if (name == "pipewire") return std::make_unique<PipeWireDaemons>();
  if (name == "pulseaudio") return std::make_unique<PulseAudioDaemon>();
  throw std::runtime_error("TALVORA_TEST_SOUND_SERVER names no known server: " + name);
}

CommandResult TestSoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// Blank lines in pactl's output, such as a trailing one, are dropped, so an empty listing gives an
// empty vector.
std::vector<std::string> TestSoundServer::list(const std::string& what) const {
  std::vector<std::string> lines;
  std::istringstream in(pactl({"list", "short", what}).output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

ScopedProcess TestSoundServer::play(const std::string& sink, const std::string& wav_file) const {
  return ScopedProcess::spawn({"paplay", "-d", sink, wav_file});
}

// parec reads the source at 50 ms latency and discards the data. Because it is held in helpers_,
// stop and kill end it.
void TestSoundServer::keep_warm(const std::string& source) {
  helpers_.push_back(
      ScopedProcess::spawn({"parec", "-d", source, "--latency-msec=50", "--raw", "/dev/null"}));
}

}  // namespace talvora::test
