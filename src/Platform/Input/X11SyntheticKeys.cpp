#include "Platform/Input/X11SyntheticKeys.h"

#include <deque>

namespace X11SyntheticKeys {

namespace {

struct Note {
    int keyCode;
    bool press;
};

// Far more than one paste or one typed character sends; notes of events that
// never arrived (the server dropped them) fall out at the front.
constexpr std::size_t maxNotes = 256;

struct State {
    int listeners = 0;
    std::deque<Note> notes;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

void noteSent(int x11KeyCode, bool press)
{
    State& s = state();
    if (s.listeners == 0)
        return;
    s.notes.push_back({x11KeyCode, press});
    if (s.notes.size() > maxNotes)
        s.notes.pop_front();
}

bool takeNote(int x11KeyCode, bool press)
{
    State& s = state();
    for (auto it = s.notes.begin(); it != s.notes.end(); ++it) {
        if (it->keyCode == x11KeyCode && it->press == press) {
            s.notes.erase(it);
            return true;
        }
    }
    return false;
}

void addListener()
{
    ++state().listeners;
}

void removeListener()
{
    State& s = state();
    if (s.listeners > 0 && --s.listeners == 0)
        s.notes.clear();
}

} // namespace X11SyntheticKeys
