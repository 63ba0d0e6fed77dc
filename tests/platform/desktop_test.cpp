// The desktop through the platform face: the program's windows, their state and properties, their procedures and
// subclass chains, posted and sent messages, and another program's window with the keyboard focus. The same cases
// run against every backend.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "platform/test_desk.h"
#include "platform/testing/desktop_fault_probe.h"
#include "support/eventually.h"

namespace murmia::platform {
namespace {

// Windows leaves message numbers from here upward to programs, so the tests' own messages do not
// collide with the system's.
constexpr Msg wm_user = 0x0400;

// Lets the desktop deliver what it has queued for this thread: the loop's tasks and the system's sent messages.
void settle() {
  // The peek matters for its side effect: while it runs, Windows delivers messages sent from other
  // threads. Its filter is one number that no test here uses and it removes nothing, so posted
  // messages stay queued for the loop.
  MainLoop::instance().drain();
  (void)peek_message(0, wm_user + 0x7F, wm_user + 0x7F, false);
}

TEST(DesktopWindowTest, WindowStateFollowsTheShowCommands) {
  const Hwnd window = create_window("State", "MurmiaDesktopTestState", false);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(is_window(window));
  EXPECT_FALSE(is_window_visible(window));

  // The result tells whether the window was visible before the call, not whether the call worked:
  // false here, true for the maximize below.
  EXPECT_FALSE(show_window(window, ShowCommand::show_no_activate));  // was hidden
  EXPECT_TRUE(is_window_visible(window));
  EXPECT_TRUE(show_window(window, ShowCommand::maximize));
  EXPECT_TRUE(is_zoomed(window));
  EXPECT_FALSE(is_iconic(window));
  show_window(window, ShowCommand::minimize);
  EXPECT_TRUE(is_iconic(window));
  show_window(window, ShowCommand::restore);
  EXPECT_FALSE(is_iconic(window));
  show_window(window, ShowCommand::hide);
  EXPECT_FALSE(is_window_visible(window));

  EXPECT_TRUE(set_skip_taskbar(window, true));
  EXPECT_TRUE(skips_taskbar(window));
  EXPECT_TRUE(set_skip_taskbar(window, false));
  EXPECT_FALSE(skips_taskbar(window));

  EXPECT_TRUE(test_desk::window_attributes(window).empty());  // none given yet

  EXPECT_TRUE(destroy_window(window));
  // The destruction is given a turn of the queue before the handle is checked.
  settle();
  EXPECT_FALSE(is_window(window));
  // For a destroyed window false stands for failure, although for a living one it only means "was
  // hidden".
  EXPECT_FALSE(show_window(window, ShowCommand::show));
  EXPECT_FALSE(set_skip_taskbar(window, true));
}

TEST(DesktopWindowTest, PropertiesAreKeptPerWindowUntilRemoved) {
  const Hwnd a = create_window("A", "MurmiaDesktopTestProps", false);
  const Hwnd b = create_window("B", "MurmiaDesktopTestProps", false);
  EXPECT_TRUE(set_prop(a, u"Murmia.Owner", 0x1234));
  EXPECT_TRUE(set_prop(a, u"Murmia.\u0416", 7));
  EXPECT_EQ(get_prop(a, u"Murmia.Owner"), 0x1234u);
  EXPECT_EQ(get_prop(a, u"Murmia.\u0416"), 7u);
  // Both windows share a class, so this shows that properties belong to the window and not to its
  // class.
  EXPECT_EQ(get_prop(b, u"Murmia.Owner"), 0u);
  // Setting a name again replaces its value: the removal returns 0x5678, and afterwards nothing of
  // the older 0x1234 comes back.
  EXPECT_TRUE(set_prop(a, u"Murmia.Owner", 0x5678));
  EXPECT_EQ(remove_prop(a, u"Murmia.Owner"), 0x5678u);
  EXPECT_EQ(get_prop(a, u"Murmia.Owner"), 0u);
  // Removing a name that is not there gives 0, the same answer as a stored 0 would.
  EXPECT_EQ(remove_prop(a, u"Murmia.Owner"), 0u);
  EXPECT_EQ(remove_prop(a, u"Murmia.\u0416"), 7u);
  destroy_window(a);
  destroy_window(b);
  settle();

  // A destroyed window gives 0 from get_prop just as a missing property does; it is the failing
  // set_prop that leaves an error code to tell them apart.
  set_last_error(0);
  EXPECT_FALSE(set_prop(a, u"Murmia.Owner", 1));
  EXPECT_EQ(last_error(), error_invalid_window_handle);
  EXPECT_EQ(get_prop(a, u"Murmia.Owner"), 0u);
}

TEST(DesktopWindowTest, AWindowTellsItsClassRootThreadAndProcess) {
  const Hwnd window = create_window("Identity", "MurmiaDesktopTestIdentity", false);
  EXPECT_EQ(get_class_name(window, 128), u"MurmiaDesktopTestIdentity");
  EXPECT_EQ(get_class_name(window, 7), u"Murmia");  // capacity - 1 units
  // Capacity 0 has no room even for a terminator, so the "capacity - 1" rule must not wrap round
  // to a huge length.
  EXPECT_EQ(get_class_name(window, 0), u"");
  // A top-level window is its own root.
  EXPECT_EQ(get_ancestor_root(window), window);
  const auto owner = get_window_thread_and_process_id(window);
  EXPECT_EQ(owner.thread_id, get_current_thread_id());
  EXPECT_EQ(owner.process_id, get_current_process_id());
  // This call is compared with current_thread_number() and the one above with
  // get_current_thread_id(); the test does not assume that the two numberings agree.
  EXPECT_EQ(get_window_thread_process_id(window), current_thread_number());

  bool listed = false;
  // Returning true keeps the enumeration going. The thread may own other windows too, so the test
  // looks for its own instead of counting.
  EXPECT_TRUE(enum_thread_windows(get_current_thread_id(), [&](Hwnd hwnd) {
    listed = listed || hwnd == window;
    return true;
  }));
  EXPECT_TRUE(listed);

  destroy_window(window);
  settle();
  // Queries on a destroyed window answer with 0 or an empty string, so callers have to treat those
  // as "no window".
  EXPECT_EQ(get_window_thread_and_process_id(window).thread_id, 0u);
  EXPECT_EQ(get_ancestor_root(window), 0u);
  EXPECT_EQ(get_class_name(window, 128), u"");
}

TEST(DesktopWindowTest, MessageOnlyWindowsAreFoundAmongTheThreadsWindows) {
  const Hwnd window = create_message_window("MurmiaDesktopTestMessageOnly", "");
  ASSERT_NE(window, 0u);
  EXPECT_FALSE(is_window_visible(window));
  bool listed = false;
  // Searched by enumeration, because a window that is not visible must still turn up among its
  // thread's windows.
  enum_thread_windows(get_current_thread_id(), [&](Hwnd hwnd) {
    listed = listed || hwnd == window;
    return true;
  });
  EXPECT_TRUE(listed);
  destroy_window(window);
}

TEST(DesktopWindowTest, HresultFromWin32) {
  // Zero stays zero, meaning success. Other plain codes get 0x80070000 added in front, so 5
  // becomes 0x80070005, and 1400, which is 0x578, becomes 0x80070578. The casts are needed because
  // these results are negative as signed numbers.
  EXPECT_EQ(hresult_from_win32(0), 0);
  EXPECT_EQ(hresult_from_win32(5), static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(hresult_from_win32(error_invalid_window_handle), static_cast<std::int32_t>(0x80070578u));
  EXPECT_EQ(hresult_from_win32(0x80004005u), static_cast<std::int32_t>(0x80004005u));  // already an HRESULT
}

// The messages a window's procedures saw, in order, named by who saw them.
std::vector<std::string> seen;

// Logs its id and reference data, then adds 1000 to whatever the rest of the chain answers.
// Together with the 100 from inner_subclass and the 1 from the window procedure, the sum shows who
// took part. Messages other than the test's pass through unchanged, since altering their results
// could upset creating or destroying the window.
LResult outer_subclass(Hwnd window, Msg msg, WParam wparam, LParam lparam, std::uintptr_t id, std::uintptr_t ref) {
  if (msg == wm_user + 1) {
    seen.push_back("outer " + std::to_string(id) + " ref " + std::to_string(ref));
    if (wparam == 99) return 99;  // taken: the rest of the chain never sees it
  }
  return def_subclass_proc(window, msg, wparam, lparam) + (msg == wm_user + 1 ? 1000 : 0);
}

LResult inner_subclass(Hwnd window, Msg msg, WParam wparam, LParam lparam, std::uintptr_t id, std::uintptr_t) {
  if (msg == wm_user + 1) seen.push_back("inner " + std::to_string(id));
  return def_subclass_proc(window, msg, wparam, lparam) + (msg == wm_user + 1 ? 100 : 0);
}

TEST(DesktopMessageTest, SubclassesRunBeforeTheProcedureTheLastInstalledFirst) {
  seen.clear();
  const Hwnd window = create_window("Chain", "MurmiaDesktopTestChain", false);
  set_window_proc(window, [](Hwnd w, Msg msg, WParam wparam, LParam lparam) -> LResult {
    if (msg == wm_user + 1) {
      seen.push_back("proc " + std::to_string(wparam));
      return 1;
    }
    return def_window_proc(w, msg, wparam, lparam);
  });
  // With no subclass installed, only the procedure's own 1 comes back.
  EXPECT_EQ(send_message(window, wm_user + 1, 5, 0), 1);

  ASSERT_TRUE(set_window_subclass(window, &inner_subclass, 1, 0));
  ASSERT_TRUE(set_window_subclass(window, &outer_subclass, 2, 10));
  // Procedure and id together identify a subclass, so this replaces 10 by 11 and adds no second
  // entry. A second entry would log twice and raise the sum below to 2101.
  ASSERT_TRUE(set_window_subclass(window, &outer_subclass, 2, 11));  // the same subclass: new reference data
  seen.clear();
  // 1000 from the outer subclass, 100 from the inner one and 1 from the procedure.
  EXPECT_EQ(send_message(window, wm_user + 1, 6, 0), 1101);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer 2 ref 11", "inner 1", "proc 6"}));

  seen.clear();
  // The outer subclass answers 99 without calling def_subclass_proc, so nothing is added and
  // neither the inner one nor the procedure logs anything.
  EXPECT_EQ(send_message(window, wm_user + 1, 99, 0), 99);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer 2 ref 11"}));

  EXPECT_TRUE(remove_window_subclass(window, &outer_subclass, 2));
  // The pair is already gone, so a second removal reports failure.
  EXPECT_FALSE(remove_window_subclass(window, &outer_subclass, 2));
  seen.clear();
  // Only the inner subclass is left: 100 plus 1.
  EXPECT_EQ(send_message(window, wm_user + 1, 7, 0), 101);
  EXPECT_EQ(seen, (std::vector<std::string>{"inner 1", "proc 7"}));
  EXPECT_FALSE(set_window_subclass(window, nullptr, 3, 0));
  destroy_window(window);
}

TEST(DesktopMessageTest, PostedMessagesArriveOnTheWindowsLoopInOrder) {
  seen.clear();
  const Hwnd window = create_window("Posted", "MurmiaDesktopTestPosted", false);
  set_window_proc(window, [](Hwnd w, Msg msg, WParam wparam, LParam lparam) -> LResult {
    if (msg == wm_user + 2) {
      // in_send_message_ex() is 0 while a posted message is handled, so "here" shows that these
      // two were not delivered as sent ones.
      seen.push_back(std::to_string(wparam) + (in_send_message_ex() == 0 ? " here" : " sent"));
      return 0;
    }
    return def_window_proc(w, msg, wparam, lparam);
  });
  EXPECT_TRUE(post_message(window, wm_user + 2, 1, 0));
  EXPECT_TRUE(post_message(window, wm_user + 2, 2, 0));
  EXPECT_TRUE(seen.empty());  // not before the loop turns
  // The loop is turned again and again because one turn need not deliver both messages.
  ASSERT_TRUE(testing::eventually([&] {
    settle();
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 here", "2 here"}));
  destroy_window(window);
  settle();
  // Posting to a destroyed window is refused at once; nothing is queued for it.
  EXPECT_FALSE(post_message(window, wm_user + 2, 3, 0));
}

TEST(DesktopMessageTest, AMessageSentFromAnotherThreadIsHandledOnTheWindowsThread) {
  std::vector<std::uint32_t> flags;
  std::uint32_t handled_on = 0;
  const Hwnd window = create_window("Sent", "MurmiaDesktopTestSent", false);
  // The captured locals need no lock: this procedure runs on the test's own thread, even for a
  // message sent from elsewhere. They must outlive the window.
  set_window_proc(window, [&](Hwnd w, Msg msg, WParam wparam, LParam lparam) -> LResult {
    if (msg == wm_user + 3) {
      flags.push_back(in_send_message_ex() & ismex::send);
      handled_on = get_current_thread_id();
      return static_cast<LResult>(wparam * 2);
    }
    return def_window_proc(w, msg, wparam, lparam);
  });
  // -1 marks "no answer yet", which the handler cannot produce here, since 21 is doubled to 42. It
  // is atomic because the sender thread writes it while this one polls.
  std::atomic<LResult> answer{-1};
  // send_message blocks the sender until this thread handles the message, so the loop below has to
  // serve it before the join; joining first would leave both waiting.
  std::thread sender([&] { answer = send_message(window, wm_user + 3, 21, 0); });
  ASSERT_TRUE(testing::eventually([&] {
    settle();
    return answer.load() != -1;
  }));
  sender.join();
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(handled_on, get_current_thread_id());
  EXPECT_EQ(send_message(window, wm_user + 3, 4, 0), 8);  // from its own thread: handled at once, not "sent"
  // One entry for each handled message: the first came from another thread and carries the send
  // flag, the second came from the window's own thread and does not.
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{ismex::send, 0}));
  destroy_window(window);
  settle();
  // With the window gone nobody doubles the 4, and the result is 0 instead of 8.
  EXPECT_EQ(send_message(window, wm_user + 3, 4, 0), 0);
}

TEST(DesktopMessageTest, DestroyingAWindowTellsItsProcedureAndTheDefaultClosesOnClose) {
  seen.clear();
  const Hwnd window = create_window("Closing", "MurmiaDesktopTestClosing", false);
  set_window_proc(window, [](Hwnd w, Msg msg, WParam wparam, LParam lparam) -> LResult {
    if (msg == wm::destroy) seen.push_back("destroy");
    if (msg == wm::nc_destroy) seen.push_back("nc_destroy");
    return def_window_proc(w, msg, wparam, lparam);
  });
  // The default procedure answers 1, which agrees to the end of the session.
  EXPECT_EQ(send_message(window, wm::query_end_session, 0, 0), 1);
  // The test's procedure does not handle the close command; passing it on to def_window_proc is
  // what ends in the window's destruction.
  EXPECT_EQ(send_message(window, wm::sys_command, sc::close, 0), 0);
  settle();
  EXPECT_FALSE(is_window(window));
  // Each notice arrives once, destroy before nc_destroy, so cleanup that needs the window to the
  // very end belongs in the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"destroy", "nc_destroy"}));
  EXPECT_FALSE(destroy_window(window));
}

TEST(DesktopFocusTest, AnotherProgramsWindowTakesTheFocus) {
  // A process number other than the test's own makes the window count as another program's.
  const Hwnd editor = test_desk::create_foreign_window("Notes", "Edit", get_current_process_id() + 1, 0x7FFF0101);
  ASSERT_NE(editor, 0u);
  EXPECT_TRUE(is_window_visible(editor));
  EXPECT_EQ(get_class_name(editor, 64), u"Edit");
  const auto owner = get_window_thread_and_process_id(editor);
  // The thread only has to exist and differ from this one, which is what the attach calls below
  // depend on.
  EXPECT_NE(owner.thread_id, 0u);
  EXPECT_NE(owner.thread_id, get_current_thread_id());

  test_desk::set_focus(editor);
  ASSERT_TRUE(testing::eventually([&] { return test_desk::focus_window() == editor; }));
  // The focus can sit on any window, but the foreground is a top-level one, so the comparison goes
  // through the root.
  EXPECT_EQ(get_foreground_window(), get_ancestor_root(editor));
  GuiThreadInfo info;
  // The caller has to state the structure's size before the call: 72 is accepted, while 10 below
  // is refused with error_invalid_parameter.
  info.cb_size = 72;
  ASSERT_TRUE(get_gui_thread_info(owner.thread_id, info));
  EXPECT_EQ(info.hwnd_focus, editor);
  info.cb_size = 10;
  EXPECT_FALSE(get_gui_thread_info(owner.thread_id, info));
  EXPECT_EQ(last_error(), error_invalid_parameter);

  EXPECT_TRUE(attach_thread_input(get_current_thread_id(), owner.thread_id, true));
  // Detached again, so that the two threads do not go on sharing input state in later tests.
  EXPECT_TRUE(attach_thread_input(get_current_thread_id(), owner.thread_id, false));
  // A thread cannot be attached to itself.
  EXPECT_FALSE(attach_thread_input(get_current_thread_id(), get_current_thread_id(), true));

  const Hwnd other = test_desk::create_foreign_window("Other", "MurmiaForeignFrame", get_current_process_id() + 1,
                                                      0x7FFF0101);
  EXPECT_TRUE(set_foreground_window(other));
  ASSERT_TRUE(testing::eventually([&] { return get_foreground_window() == other; }));
  EXPECT_FALSE(set_foreground_window(0));
}

TEST(DesktopFocusTest, TheProgramsOwnProcessHasAReadableIntegrityLevel) {
  const auto level = read_process_integrity(get_current_process_id());
  ASSERT_TRUE(level.has_value());
  EXPECT_GE(*level, 0x1000u);  // low or above: a level, not some other sub-authority
  // 0x4000 is the system level, the highest an ordinary process is expected to have.
  EXPECT_LE(*level, 0x4000u);
}

TEST(DesktopFocusTest, AWindowsProcessRunsElevatedOrNot) {
  const Hwnd editor = test_desk::create_foreign_window("Admin", "Edit", get_current_process_id() + 2, 0x7FFF0102);
  ASSERT_TRUE(test_desk::set_process_elevated(editor, true));
  // 0x3000 is the high integrity level of an elevated process, and 0x2000 below is the medium
  // level of an ordinary one.
  EXPECT_EQ(read_process_integrity(get_window_thread_and_process_id(editor).process_id), 0x3000u);
  ASSERT_TRUE(test_desk::set_process_elevated(editor, false));
  EXPECT_EQ(read_process_integrity(get_window_thread_and_process_id(editor).process_id), 0x2000u);
  // Handle 0 names no window, so there is no process to change.
  EXPECT_FALSE(test_desk::set_process_elevated(0, true));
}

TEST(DesktopFocusTest, TheProgramsForegroundChangesAndIntegrityReadsFailAsScriptedAndItsAttachmentsAreLogged) {
  // Scripted failures and the attachment log belong to the desk, not to one test, so the test
  // starts from a reset and ends with one.
  test_desk::reset_desktop();
  const Hwnd editor = test_desk::create_foreign_window("Notes", "Edit", get_current_process_id() + 1, 0x7FFF0103);
  const Hwnd other = test_desk::create_foreign_window("Other", "MurmiaForeignFrame", get_current_process_id() + 1,
                                                      0x7FFF0103);
  test_desk::set_focus(editor);
  ASSERT_TRUE(testing::eventually([&] { return get_foreground_window() == editor; }));

  // The next two calls fail with error 5, and the loop below uses up both.
  probes::fail_desktop_call(probes::DesktopCall::set_foreground_window, 5, 2);
  for (int i = 0; i < 2; ++i) {
    set_last_error(0);
    EXPECT_FALSE(set_foreground_window(other));
    EXPECT_EQ(last_error(), 5u);
  }
  // A failed call must leave the foreground where it was.
  EXPECT_EQ(get_foreground_window(), editor);
  // The test desk's own focus changes are no call of the program's.
  probes::fail_desktop_call(probes::DesktopCall::set_foreground_window, 5, -1);
  // This goes through while the failure scripted above is still set.
  test_desk::set_focus(other);
  ASSERT_TRUE(testing::eventually([&] { return get_foreground_window() == other; }));

  // Without a count the failure applies to one call, so the second read succeeds.
  probes::fail_desktop_call(probes::DesktopCall::read_process_integrity, 5);
  EXPECT_FALSE(read_process_integrity(get_current_process_id()).has_value());
  EXPECT_TRUE(read_process_integrity(get_current_process_id()).has_value());

  const std::uint32_t me = get_current_thread_id();
  const std::uint32_t owner = get_window_thread_and_process_id(editor).thread_id;
  EXPECT_TRUE(attach_thread_input(me, owner, true));
  EXPECT_FALSE(attach_thread_input(me, me, true));
  // The detach fails once and then works, as a caller that tries again would see it.
  probes::fail_desktop_call(probes::DesktopCall::attach_thread_input, 5);
  EXPECT_FALSE(attach_thread_input(me, owner, false));
  EXPECT_TRUE(attach_thread_input(me, owner, false));
  // Four calls were made but only the two that succeeded are logged; the self-attachment and the
  // scripted failure leave no entry.
  EXPECT_EQ(probes::input_attachments(),
            (std::vector<probes::InputAttachment>{{me, owner, true}, {me, owner, false}}));
  test_desk::reset_desktop();
  EXPECT_TRUE(probes::input_attachments().empty());
  // Success shows that the reset also cleared the foreground failure set with -1, which no call of
  // the program had used since.
  EXPECT_TRUE(set_foreground_window(test_desk::create_foreign_window("After", "Edit", 0, 0)));
  test_desk::reset_desktop();
}

TEST(DesktopFocusTest, AControlsClassNameMayBeNoValidUtf16) {
  const Hwnd editor = test_desk::create_foreign_window("Notes", "Edit", get_current_process_id() + 1, 0x7FFF0104);
  // 0xD800 is the first half of a surrogate pair with no second half after it. The name must come
  // back unit for unit, which a detour through UTF-8 could not promise.
  const std::u16string units = u"Ed\xD800it";
  const Hwnd field = test_desk::create_foreign_control(editor, units);
  ASSERT_NE(field, 0u);
  // A control is not its own root; the search climbs to the window that holds it.
  EXPECT_EQ(get_ancestor_root(field), editor);
  EXPECT_EQ(get_class_name(field, 64), units);
  // The control runs on its parent's thread, so input attached for one covers the other.
  EXPECT_EQ(get_window_thread_and_process_id(field).thread_id, get_window_thread_and_process_id(editor).thread_id);
  test_desk::reset_desktop();
}

TEST(DesktopFocusTest, ADestroyedWindowsHandleNamesAnotherProcesssWindow) {
  const std::uint32_t pid = get_current_process_id() + 1;
  const Hwnd editor = test_desk::create_foreign_window("Notes", "Edit", pid, 0x7FFF0105);
  // The handle keeps its value but now names a window of another process. Code that remembers a
  // handle therefore cannot tell from is_window() alone that it still means the same window; the
  // process number and class name show the change.
  const Hwnd reused = test_desk::reuse_window_handle(editor, "Other", "MurmiaForeignFrame", pid + 1, 0x7FFF0106);
  ASSERT_EQ(reused, editor);
  EXPECT_TRUE(is_window(reused));
  EXPECT_EQ(get_window_thread_and_process_id(reused).process_id, pid + 1);
  EXPECT_EQ(get_class_name(reused, 64), u"MurmiaForeignFrame");
  // There is no window behind handle 0 to replace, so the answer is 0.
  EXPECT_EQ(test_desk::reuse_window_handle(0, "None", "Edit", pid, 1), 0u);
  test_desk::reset_desktop();
}

}  // namespace
}  // namespace murmia::platform
