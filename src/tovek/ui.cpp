// The window loop and the background work of the tovek window.
//
// Frames are drawn only when something changed: input (a few frames, so hover and focus settle),
// a redraw request from a worker (after every poll and action), or a time a widget asked for
// (spinners, timed labels). Otherwise the window thread sleeps in glfwWaitEvents; workers wake it
// with glfwPostEmptyEvent.
#include "tovek/ui.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <bitset>
#include <deque>
#include <cmath>
#include <limits>
#include <vector>

#include "tovek/theme.h"

namespace tovek::ui {

UI::UI(ipc::Client client, std::function<void()> invalidate, const Theme* theme)
    : th(theme), client_(std::move(client)), invalidate_(std::move(invalidate)), lifetime_(Context::Background()) {
  auto [life, end] = Context::WithCancel(Context::Background());
  lifetime_ = life;
  endLifetime_ = end;
  server.setText(std::string(kDefaultServerURL));
  nameEdit.maxLen = 32;
  roomName.maxLen = 40;
  roomCode.maxLen = 12;
}

UI::~UI() {
  endLifetime_();
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void UI::refresh(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kStatusTimeout);
  ipc::Status st;
  Error err = client_.Get(ctx, "/status", st);
  cancel();
  bool connect = false, changed = false;
  {
    std::lock_guard lk(mu);
    // A poll that brings nothing new draws nothing: an idle window costs no frames.
    changed = !(st == status_) || err.Message() != daemonErr_.Message() || static_cast<bool>(err) != static_cast<bool>(daemonErr_);
    status_ = std::move(st);
    daemonErr_ = err;
    if (!err && !autoTried_ && status_.Phase == ipc::Phase::Disconnected) {
      autoTried_ = true;
      connect = true;
    }
  }
  if (connect) Do("Connecting…", [this](const Context& c) { return client_.Connect(c); });
  if (changed && invalidate_) invalidate_();
}

void UI::poll(const Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    refresh(ctx);
    next += kPollInterval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow poll does not cause a burst of catch-up polls
    if (ctx.WaitFor(std::chrono::duration_cast<Duration>(next - now))) return;
  }
}

void UI::holdDaemon(const Context& ctx) {
  while (!ctx.Done()) {
    (void)client_.Hold(ctx);  // how the hold ended does not matter: it is opened again
    if (ctx.Done()) return;
    {
      std::lock_guard lk(mu);
      startErr_ = Error();
    }
    if (ctx.WaitFor(kHoldPause)) return;
  }
}

bool UI::Do(std::string busyText, Action action) {
  {
    std::lock_guard lk(mu);
    if (!busy_.empty() || lifetime_.Done()) return false;  // one at a time; none once closing
    busy_ = std::move(busyText);
    notice_.clear();
    // Reap the threads of finished actions; each one has only its last lines left at most.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      it = it->done->load() ? tasks_.erase(it) : std::next(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([this, action = std::move(action), done] {
                            auto [ctx, cancel] = Context::WithTimeout(lifetime_, kActionTimeout);
                            Error err = action(ctx);
                            {
                              std::lock_guard lk(mu);
                              busy_.clear();
                              if (err) notice_ = err.Message();
                            }
                            if (invalidate_) invalidate_();
                            refresh(lifetime_);
                            cancel();
                            done->store(true);
                          }),
                          done});
  }
  if (invalidate_) invalidate_();
  return true;
}

Snapshot UI::snapshot() const {
  std::lock_guard lk(mu);
  return Snapshot{status_, daemonErr_, busy_, notice_, startErr_};
}

void UI::dismissNotice() {
  std::lock_guard lk(mu);
  notice_.clear();
}

// --- The window -------------------------------------------------------------------------------

namespace {

constexpr int kWidthDp = 460, kHeightDp = 700, kMinWidthDp = 380, kMinHeightDp = 520;
// Frames drawn after an input event, so that hover, press and focus states settle.
constexpr int kFramesAfterInput = 3;

struct WindowState {
  std::atomic<bool> redraw{false};
  bool input = false;
  float scale = 1;
  bool scaleChanged = false;
  // The toolkit reads each key as held or not once per frame, and takes a frame's characters
  // before its keys. So a key that goes down, up and down again between two frames loses presses
  // (Backspace typed quickly, scripted keys), and a character typed after a key could be applied
  // before it. Key and character events are therefore handed over in arrival order, at most one
  // change per key in a frame and no character after a key change in the same frame; the rest
  // wait in `waiting` for the following frames.
  struct InputEvent {
    bool isChar = false;
    int key = 0, scancode = 0, action = 0, mods = 0;
    unsigned int codepoint = 0;
  };
  GLFWkeyfun imguiKey = nullptr;
  GLFWcharfun imguiChar = nullptr;
  std::bitset<GLFW_KEY_LAST + 1> keyChanged;  // since the last frame
  bool keyChangedAny = false;
  std::deque<InputEvent> waiting;
};

std::string glfwError;

void onGlfwError(int, const char* text) { glfwError = text ? text : "unknown error"; }

WindowState* stateOf(GLFWwindow* w) { return static_cast<WindowState*>(glfwGetWindowUserPointer(w)); }

void markInput(GLFWwindow* w) { stateOf(w)->input = true; }

void installInputCallbacks(GLFWwindow* w) {
  // Set before ImGui's backend, which chains to them.
  glfwSetCursorPosCallback(w, [](GLFWwindow* w, double, double) { markInput(w); });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* w, int, int, int) { markInput(w); });
  glfwSetScrollCallback(w, [](GLFWwindow* w, double, double) { markInput(w); });
  glfwSetKeyCallback(w, [](GLFWwindow* w, int, int, int, int) { markInput(w); });
  glfwSetCharCallback(w, [](GLFWwindow* w, unsigned int) { markInput(w); });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* w, int) { markInput(w); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int) { markInput(w); });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int, int) { markInput(w); });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* w) { markInput(w); });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* w, float sx, float) {
    stateOf(w)->scale = sx;
    stateOf(w)->scaleChanged = true;
    markInput(w);
  });
}

// Whether `e` can reach the toolkit before the next frame without being merged with, or
// reordered against, an event it has already been given since the last one.
bool fitsThisFrame(const WindowState& ws, const WindowState::InputEvent& e) {
  if (e.isChar) return !ws.keyChangedAny;
  if (e.key < 0 || e.key > GLFW_KEY_LAST || e.action == GLFW_REPEAT) return true;  // no held state
  return !ws.keyChanged[static_cast<size_t>(e.key)];
}

void deliver(GLFWwindow* w, WindowState& ws, const WindowState::InputEvent& e) {
  if (e.isChar) {
    if (ws.imguiChar) ws.imguiChar(w, e.codepoint);
    return;
  }
  if (e.key >= 0 && e.key <= GLFW_KEY_LAST && e.action != GLFW_REPEAT) {
    ws.keyChanged[static_cast<size_t>(e.key)] = true;
    ws.keyChangedAny = true;
  }
  if (ws.imguiKey) ws.imguiKey(w, e.key, e.scancode, e.action, e.mods);
}

void onInput(GLFWwindow* w, const WindowState::InputEvent& e) {
  WindowState* ws = stateOf(w);
  if (ws->waiting.empty() && fitsThisFrame(*ws, e)) {
    deliver(w, *ws, e);
    return;
  }
  ws->waiting.push_back(e);
  ws->input = true;  // frames must keep coming until the queue is empty
}

void onKey(GLFWwindow* w, int key, int scancode, int action, int mods) {
  onInput(w, {false, key, scancode, action, mods, 0});
}

void onChar(GLFWwindow* w, unsigned int codepoint) { onInput(w, {true, 0, 0, 0, 0, codepoint}); }

// Called after a frame has been drawn: hands over the waiting events that fit the next one.
void nextInputFrame(GLFWwindow* w) {
  WindowState* ws = stateOf(w);
  ws->keyChanged.reset();
  ws->keyChangedAny = false;
  while (!ws->waiting.empty() && fitsThisFrame(*ws, ws->waiting.front())) {
    WindowState::InputEvent e = ws->waiting.front();
    ws->waiting.pop_front();
    deliver(w, *ws, e);
    ws->input = true;
  }
}

void styleImGui() {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the app keeps nothing on disk
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would need frames all the time
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = {0, 0};
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(bgColor);
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(textColor);
  style.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_ScrollbarGrab] = ImGui::ColorConvertU32ToFloat4(raisedColor);
  style.Colors[ImGuiCol_ScrollbarGrabHovered] = ImGui::ColorConvertU32ToFloat4(borderColor);
  style.Colors[ImGuiCol_ScrollbarGrabActive] = ImGui::ColorConvertU32ToFloat4(mutedColor);
}

}  // namespace

Error Run() {
  auto theme = newTheme();  // decodes the logo: a program that cannot does not start
  if (!theme) return theme.error();

  glfwSetErrorCallback(onGlfwError);
  if (!glfwInit()) return Error::New("open window: " + glfwError);
  struct Terminate {
    ~Terminate() { glfwTerminate(); }
  } terminate;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(kWidthDp, kHeightDp, "tovek", nullptr, nullptr);
  if (!window) return Error::New("open window: " + glfwError);
  struct Destroy {
    GLFWwindow* w;
    ~Destroy() { glfwDestroyWindow(w); }
  } destroy{window};

  WindowState ws;
  float sy = 1;
  glfwGetWindowContentScale(window, &ws.scale, &sy);
  if (ws.scale <= 0) ws.scale = 1;
  glfwSetWindowUserPointer(window, &ws);
  glfwSetWindowTitle(window, "tovek");
  glfwSetWindowSizeLimits(window, static_cast<int>(kMinWidthDp * ws.scale), static_cast<int>(kMinHeightDp * ws.scale),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  installInputCallbacks(window);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct ImGuiEnd {
    ~ImGuiEnd() {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
    }
  };
  styleImGui();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  ws.imguiKey = glfwSetKeyCallback(window, onKey);  // in front of the toolkit's handlers
  ws.imguiChar = glfwSetCharCallback(window, onChar);
  ImGuiEnd imguiEnd;
  struct ReleaseTheme {  // its textures go while the GL context is still there
    std::unique_ptr<Theme>& t;
    ~ReleaseTheme() { t.reset(); }
  } releaseTheme{*theme};
  // The backend's device objects first (it would build its own RGBA font texture); then ours.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  if (Error err = (*theme)->Build(ws.scale)) return Error::Wrap("fonts", err);

  UI ui(ipc::Client(),
        [&ws] {
          ws.redraw.store(true);
          glfwPostEmptyEvent();
        },
        theme->get());
  ui.setClipboard = [window](const std::string& text) { glfwSetClipboardString(window, text.c_str()); };

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread holdThread([&ui, ctx = ctx] { ui.holdDaemon(ctx); });
  std::jthread pollThread([&ui, ctx = ctx] { ui.poll(ctx); });
  struct CancelOnExit {  // ends both loops before their threads are joined, on every path
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  constexpr double kNever = std::numeric_limits<double>::infinity();
  double wakeAt = kNever;
  int framesLeft = kFramesAfterInput;
  while (!glfwWindowShouldClose(window)) {
    if (framesLeft <= 0 && !ws.redraw.load()) {
      double now = glfwGetTime();
      if (wakeAt == kNever) {
        glfwWaitEvents();
      } else if (wakeAt > now) {
        glfwWaitEventsTimeout(wakeAt - now);
      }
    } else {
      glfwPollEvents();
    }
    if (glfwWindowShouldClose(window)) break;
    if (ws.input) framesLeft = kFramesAfterInput, ws.input = false;
    if (ws.redraw.exchange(false)) framesLeft = std::max(framesLeft, 1);
    double now = glfwGetTime();
    if (now >= wakeAt) framesLeft = std::max(framesLeft, 1);
    if (framesLeft <= 0) continue;
    --framesLeft;

    if (ws.scaleChanged) {
      ws.scaleChanged = false;
      if (Error err = (*theme)->Build(ws.scale)) return Error::Wrap("fonts", err);
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("tovek", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoScrollWithMouse);
    wakeAt = kNever;
    Gtx gtx;
    gtx.dl = ImGui::GetWindowDrawList();
    gtx.pos = {0, 0};
    gtx.min = gtx.max = io.DisplaySize;
    gtx.scale = ws.scale;
    gtx.now = now;
    gtx.wakeAt = &wakeAt;
    gtx.escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    ui.layout(gtx);
    ImGui::End();
    ImGui::Render();

    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(window, &fbw, &fbh);
    glViewport(0, 0, fbw, fbh);
    ImVec4 bg = ImGui::ColorConvertU32ToFloat4(bgColor);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    nextInputFrame(window);
  }

  return {};
}

}  // namespace tovek::ui
