#include "platform/audio_input/pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace voxtrel::platform {

namespace {

using support::err;

// One connection to the server with its own main-loop thread. Every libpulse call on it is made
// with the loop locked; the loop thread holds the same lock while it runs our callbacks.
// How long any one call waits for the server: a stopped or hung server must not hold up the
// thread that asked (often the main thread, for the device list or the permission check).
constexpr pa_usec_t kAnswerLimit = 3 * PA_USEC_PER_SEC;
constexpr const char* kNoAnswer = kSoundServerNoAnswer;

// "<what>: <kNoAnswer>". Kept out of line: inlined into its callers, GCC 12 takes this
// concatenation for a copy past the end of the string and warns (a false -Warray-bounds).
[[gnu::noinline]] std::string without_answer(const char* what) { return std::string(what) + ": " + kNoAnswer; }

// One connection to the server with its own main-loop thread. Every libpulse call on it is made
// with the loop locked; the loop thread holds the same lock while it runs our callbacks.
class Connection {
public:
    // Bounds the waits of one call: from its creation (loop locked) wait() answers false once
    // kAnswerLimit has passed. Destroyed with the loop locked.
    class Deadline {
    public:
        explicit Deadline(Connection& c) : c_(c) {
            c_.expired_ = false;
            event_ = pa_context_rttime_new(c_.context_, pa_rtclock_now() + kAnswerLimit, &Deadline::on_time, &c_);
        }
        ~Deadline() {
            if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
        }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* conn) {
            auto* c = static_cast<Connection*>(conn);
            c->expired_ = true;
            c->signal();
        }
        Connection& c_;
        pa_time_event* event_ = nullptr;
    };

    static support::Result<std::unique_ptr<Connection>> open(const char* client_name) {
        auto c = std::unique_ptr<Connection>(new Connection());
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_) return err("Cannot create the sound server main loop");
        c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
        if (!c->context_) return err("Cannot create a sound server context");
        pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
        if (pa_threaded_mainloop_start(c->loop_) < 0) return err("Cannot start the sound server main loop");
        c->started_ = true;
        c->lock();
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            std::string text = pa_strerror(pa_context_errno(c->context_));
            c->unlock();
            return err("Cannot connect to the sound server: " + text);
        }
        std::optional<std::string> failed;
        {
            Deadline deadline(*c);
            for (;;) {
                pa_context_state_t s = pa_context_get_state(c->context_);
                if (s == PA_CONTEXT_READY) break;
                if (!PA_CONTEXT_IS_GOOD(s)) {
                    failed = "Cannot connect to the sound server: " + c->last_error();
                    break;
                }
                if (!c->wait()) {
                    failed = without_answer("Cannot connect to the sound server");
                    break;
                }
            }
        }
        c->unlock();
        if (failed) return err(*failed);
        return c;
    }

    ~Connection() {
        if (context_) {
            if (started_) lock();
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            if (started_) unlock();
        }
        if (loop_) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    // False once the running Deadline has passed (the caller gives up); true after a wake-up.
    bool wait() {
        if (expired_) return false;
        pa_threaded_mainloop_wait(loop_);
        return !expired_;
    }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    bool in_loop_thread() { return pa_threaded_mainloop_in_thread(loop_); }
    pa_context* context() { return context_; }
    pa_threaded_mainloop* loop() { return loop_; }
    bool ready() { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Waits (loop locked, under a Deadline) until the operation is done, then releases it. False
    // when the server did not answer in time: the operation is cancelled, so its callback never
    // runs afterwards.
    bool finish(pa_operation* op) {
        if (!op) return true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!wait()) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return false;
            }
        }
        pa_operation_unref(op);
        return true;
    }

    std::string last_error() { return pa_strerror(pa_context_errno(context_)); }

private:
    Connection() = default;
    static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    bool expired_ = false;  // loop locked
};

// Whether a server takes a connection now, asked on the calling thread with a loop of its own.
// Opening a Connection starts its loop's thread, so while no server can be reached the permission
// view's poll would start and end threads every few seconds. The errors are those of
// Connection::open.
support::Status server_takes_connections(const char* client_name) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return err("Cannot create the sound server main loop");
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), client_name);
    support::Status answer = err("Cannot create a sound server context");
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        answer = err("Cannot connect to the sound server: " + std::string(pa_strerror(pa_context_errno(context))));
    } else if (context) {
        const pa_usec_t deadline = pa_rtclock_now() + kAnswerLimit;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                answer = {};
                break;
            }
            const pa_usec_t now = pa_rtclock_now();
            if (!PA_CONTEXT_IS_GOOD(state)) {
                answer = err("Cannot connect to the sound server: " + std::string(pa_strerror(pa_context_errno(context))));
                break;
            }
            if (now >= deadline) {
                answer = err(without_answer("Cannot connect to the sound server"));
                break;
            }
            // One round of the loop, blocking at most until the deadline (the limit is in µs).
            if (pa_mainloop_prepare(loop, static_cast<int>(deadline - now)) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                answer = err("Cannot connect to the sound server: its main loop failed");
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return answer;
}

// The device list, the default device and the permission check share one kept connection: the
// permission page asks every few seconds, and a new connection each time costs the server and
// us a handshake. Calls are serialised; a connection the server dropped, or one that stopped
// answering, is replaced at the next call, once a server takes connections again.
std::mutex shared_mutex;
std::unique_ptr<Connection>* shared_connection = new std::unique_ptr<Connection>();  // never freed: no exit-order risk

// `use(connection, answered)` runs with the loop unlocked and sets `answered` to false when the
// server let its deadline pass.
template <class T, class F>
support::Result<T> with_shared_connection(F&& use) {
    std::lock_guard<std::mutex> guard(shared_mutex);
    auto& shared = *shared_connection;
    if (shared) {
        shared->lock();
        bool ready = shared->ready();
        shared->unlock();
        if (!ready) shared.reset();
    }
    if (!shared) {
        if (auto reachable = server_takes_connections("Voxtrel"); !reachable) return err(reachable.error());
        auto c = Connection::open("Voxtrel");
        if (!c) return err(c.error());
        shared = std::move(c.value());
    }
    bool answered = true;
    support::Result<T> result = use(*shared, answered);
    if (!answered) shared.reset();
    return result;
}

struct SourceSnapshot {
    std::string name;         // the server's source name, used to open it
    std::string description;  // what the user sees
    pa_sample_spec spec{};
    bool monitor = false;
};

SourceSnapshot snapshot(const pa_source_info* info) {
    SourceSnapshot s;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : "";
    s.spec = info->sample_spec;
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    return s;
}

class PulseDevice : public InputDevice {
public:
    explicit PulseDevice(SourceSnapshot source) : source_(std::move(source)) {}
    support::Result<std::string> name() override {
        if (source_.description.empty()) return err("The device name is not available");
        return source_.description;
    }
    support::Result<StreamConfig> default_config() override {
        if (!pa_sample_spec_valid(&source_.spec)) return err("The device has no valid sample specification");
        StreamConfig c;
        c.channels = source_.spec.channels;
        c.sample_rate = source_.spec.rate;
        // The server converts for us: anything but native 16-bit integers is captured as f32.
        c.format = source_.spec.format == PA_SAMPLE_S16NE ? SampleFormat::i16 : SampleFormat::f32;
        return c;
    }
    const SourceSnapshot& source() const { return source_; }

private:
    SourceSnapshot source_;
};

class PulseStream : public InputStream {
public:
    PulseStream(std::unique_ptr<Connection> connection, SampleFormat format, uint16_t channels, DataCallback on_data,
                ErrorCallback on_error)
        : connection_(std::move(connection)),
          format_(format),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PulseStream() override {
        // Locking the loop waits for a callback that is running right now; after the stream is
        // disconnected under that lock no callback can start again.
        bool inside = connection_->in_loop_thread();
        if (!inside) connection_->lock();
        closing_ = true;
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (!inside) connection_->unlock();
        if (inside) connection_.release();  // cannot stop the loop from its own thread; leak it
    }

    support::Result<bool> connect(const std::string& source, const pa_sample_spec& spec) {
        connection_->lock();
        stream_ = pa_stream_new(connection_->context(), "Voxtrel capture", &spec, nullptr);
        if (!stream_) {
            std::string text = connection_->last_error();
            connection_->unlock();
            return err(text);
        }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // every field "server default" ...
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));  // ... but 20 ms buffers
        // A stream whose source disappears must fail (device lost) instead of being moved to
        // whatever source is left, which could be a monitor of the speakers.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            std::string text = connection_->last_error();
            connection_->unlock();
            return err(text);
        }
        std::optional<std::string> failed;
        {
            Connection::Deadline deadline(*connection_);
            for (;;) {
                pa_stream_state_t s = pa_stream_get_state(stream_);
                if (s == PA_STREAM_READY) break;
                if (!PA_STREAM_IS_GOOD(s)) {
                    failed = connection_->last_error();
                    break;
                }
                if (!connection_->wait()) {
                    failed = kNoAnswer;
                    break;
                }
            }
        }
        ready_ = !failed;
        connection_->unlock();
        if (failed) return err(*failed);
        return true;
    }

    support::Status play() override { return cork(false); }
    support::Status pause() override { return cork(true); }

private:
    struct CorkResult {
        PulseStream* self;
        bool done = false;
        bool success = false;
    };

    support::Status cork(bool paused) {
        connection_->lock();
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            connection_->unlock();
            return err("The input stream is no longer available");
        }
        CorkResult result{this};
        pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, &PulseStream::on_cork, &result);
        if (!op) {
            std::string text = connection_->last_error();
            connection_->unlock();
            return err(text);
        }
        bool answered;
        {
            Connection::Deadline deadline(*connection_);
            answered = connection_->finish(op);
        }
        bool ok = answered && result.success;
        std::string text = ok ? "" : answered ? connection_->last_error() : kNoAnswer;
        connection_->unlock();
        if (!ok) return err(text);
        return {};
    }

    static void on_cork(pa_stream*, int success, void* data) {
        auto* r = static_cast<CorkResult*>(data);
        r->success = success != 0;
        r->done = true;
        r->self->connection_->signal();
    }

    static void on_state(pa_stream* s, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        self->connection_->signal();
        pa_stream_state_t state = pa_stream_get_state(s);
        if (!self->ready_ || self->closing_ || self->error_reported_) return;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->error_reported_ = true;
            std::string text = "The requested device is no longer available (" + self->connection_->last_error() + ")";
            if (self->on_error_) self->on_error_(text);
        }
    }

    static void on_read(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        size_t frame_bytes = self->channels_ * (self->format_ == SampleFormat::f32 ? 4 : 2);
        while (!self->closing_ && pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
            if (bytes) self->deliver(bytes, n / frame_bytes);  // a null pointer is a hole: skipped
            pa_stream_drop(s);
        }
    }

    void deliver(const void* bytes, size_t frames) {
        if (frames == 0 || !on_data_) return;
        AudioBuffer buffer{bytes, frames, channels_, format_};
        if (format_ == SampleFormat::u16) {
            // The server has no unsigned 16-bit format: the stream runs as s16, shifted here.
            convert_.resize(frames * channels_);
            const auto* in = static_cast<const int16_t*>(bytes);
            for (size_t i = 0; i < convert_.size(); ++i) convert_[i] = static_cast<uint16_t>(in[i]) ^ 0x8000u;
            buffer.data = convert_.data();
        }
        on_data_(buffer);
    }

    std::unique_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    SampleFormat format_;
    uint16_t channels_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::vector<uint16_t> convert_;
    bool ready_ = false;
    bool closing_ = false;
    bool error_reported_ = false;
};

class PulseAudioInput : public AudioInput {
public:
    support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
        auto sources = with_shared_connection<std::vector<SourceSnapshot>>(
            [](Connection& conn, bool& answered) -> support::Result<std::vector<SourceSnapshot>> {
                struct Collect {
                    Connection* conn;
                    std::vector<SourceSnapshot> sources;
                } collect{&conn, {}};
                conn.lock();
                Connection::Deadline deadline(conn);
                pa_operation* op = pa_context_get_source_info_list(
                    conn.context(),
                    [](pa_context*, const pa_source_info* info, int eol, void* data) {
                        auto* col = static_cast<Collect*>(data);
                        if (eol == 0 && info) col->sources.push_back(snapshot(info));
                        if (eol != 0) col->conn->signal();
                    },
                    &collect);
                std::optional<std::string> failed;
                if (!op) failed = "Cannot list the input devices: " + conn.last_error();
                else if (!(answered = conn.finish(op)))
                    failed = without_answer("Cannot list the input devices");
                conn.unlock();
                if (failed) return err(*failed);
                return std::move(collect.sources);
            });
        if (!sources) return err(sources.error());
        std::vector<std::shared_ptr<InputDevice>> devices;
        for (auto& s : sources.value()) {
            if (!s.monitor) devices.push_back(std::make_shared<PulseDevice>(std::move(s)));
        }
        return devices;
    }

    std::shared_ptr<InputDevice> default_input_device() override {
        auto source = with_shared_connection<std::optional<SourceSnapshot>>(
            [](Connection& conn, bool& answered) -> support::Result<std::optional<SourceSnapshot>> {
                struct Lookup {
                    Connection* conn;
                    std::string default_name;
                    std::optional<SourceSnapshot> source;
                } lookup{&conn, {}, {}};
                conn.lock();
                Connection::Deadline deadline(conn);
                answered = conn.finish(pa_context_get_server_info(
                    conn.context(),
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* l = static_cast<Lookup*>(data);
                        if (info && info->default_source_name) l->default_name = info->default_source_name;
                        l->conn->signal();
                    },
                    &lookup));
                if (answered && !lookup.default_name.empty()) {
                    answered = conn.finish(pa_context_get_source_info_by_name(
                        conn.context(), lookup.default_name.c_str(),
                        [](pa_context*, const pa_source_info* info, int eol, void* data) {
                            auto* l = static_cast<Lookup*>(data);
                            if (eol == 0 && info) l->source = snapshot(info);
                            if (eol != 0) l->conn->signal();
                        },
                        &lookup));
                }
                conn.unlock();
                if (!answered) return err(kNoAnswer);
                return std::move(lookup.source);
            });
        // With no microphone the server falls back to a monitor of an output: that is not an
        // input device a dictation should ever record from.
        if (!source || !source.value() || source.value()->monitor) return nullptr;
        return std::make_shared<PulseDevice>(std::move(*source.value()));
    }

    support::Result<std::unique_ptr<InputStream>> open_input_stream(InputDevice& device, const StreamConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) override {
        auto* pulse = dynamic_cast<PulseDevice*>(&device);
        if (!pulse) return err("The device does not belong to the sound server");
        pa_sample_spec spec{};
        switch (config.format) {
            case SampleFormat::f32:
                spec.format = PA_SAMPLE_FLOAT32NE;
                break;
            case SampleFormat::i16:
            case SampleFormat::u16:
                spec.format = PA_SAMPLE_S16NE;
                break;
            default:
                return err("The sample format is not supported by the device");
        }
        spec.channels = static_cast<uint8_t>(config.channels);
        spec.rate = config.sample_rate;
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return err("The stream configuration is not supported by the device");
        }
        auto c = Connection::open("Voxtrel capture");
        if (!c) return err(c.error());
        auto stream = std::make_unique<PulseStream>(std::move(c.value()), config.format, config.channels,
                                                    std::move(on_data), std::move(on_error));
        auto connected = stream->connect(pulse->source().name, spec);
        if (!connected) return err("Cannot open the input stream: " + connected.error());
        return std::unique_ptr<InputStream>(std::move(stream));
    }
};

}  // namespace

std::shared_ptr<AudioInput> make_pulse_audio_input() { return std::make_shared<PulseAudioInput>(); }

bool pulse_server_reachable() {
    return with_shared_connection<bool>([](Connection& conn, bool& answered) -> support::Result<bool> {
               conn.lock();
               Connection::Deadline deadline(conn);
               answered = conn.finish(pa_context_get_server_info(
                   conn.context(),
                   [](pa_context*, const pa_server_info*, void* c) { static_cast<Connection*>(c)->signal(); }, &conn));
               conn.unlock();
               if (!answered) return err(kNoAnswer);
               return true;
           })
        .ok();
}

}  // namespace voxtrel::platform
