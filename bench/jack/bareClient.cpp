// A bare JACK client, the start-up benchmark's yardstick: it opens, registers
// one MIDI output, activates, connects it to the port named on its command
// line, and writes one note-on at the start of the first cycle that finds the
// connection made (some servers make it some cycles after the call). It ends
// a few periods later, once that cycle has surely passed.
//
// Usage: jack_bare_client PORT
#include <jack/jack.h>
#include <jack/midiport.h>

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

jack_port_t* out = nullptr;
std::atomic<bool> written{false};
sem_t sent;

int process(jack_nframes_t frames, void*) {
    void* buffer = jack_port_get_buffer(out, frames);
    jack_midi_clear_buffer(buffer);
    if (!written.load(std::memory_order_relaxed) && jack_port_connected(out) > 0) {
        const jack_midi_data_t note[3] = {0x90, 0x3C, 0x40};
        jack_midi_event_write(buffer, 0, note, sizeof note);
        written.store(true, std::memory_order_relaxed);
        sem_post(&sent);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jack_bare_client PORT\n");
        return 2;
    }
    sem_init(&sent, 0, 0);
    jack_client_t* client = jack_client_open("bare", JackNoStartServer, nullptr);
    if (client == nullptr) {
        std::fprintf(stderr, "jack_bare_client: no JACK server\n");
        return 1;
    }
    out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (out == nullptr || jack_activate(client) != 0 ||
        jack_connect(client, jack_port_name(out), argv[1]) != 0) {
        std::fprintf(stderr, "jack_bare_client: cannot connect to %s\n", argv[1]);
        jack_client_close(client);
        return 1;
    }
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 10;
    int result = sem_timedwait(&sent, &limit);
    double period = double(jack_get_buffer_size(client)) / jack_get_sample_rate(client);
    std::this_thread::sleep_for(std::chrono::duration<double>(4 * period));
    jack_deactivate(client);
    jack_client_close(client);
    return result == 0 ? 0 : 1;
}
