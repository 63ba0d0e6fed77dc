// The 64 native commands that pages may call, by wire name, in byte order. The permission set, the window access
// table and the command dispatcher all read this one list, so a command cannot be routed without being permitted
// or permitted without being routed.
#pragma once

#include <array>
#include <string_view>

namespace murmia::ui_config {

inline constexpr std::array<std::string_view, 64> command_names = {
    "acknowledge_first_run_disclosure",
    "api_key_configured",
    "apply_retention_settings",
    "cancel_dictation",
    "cancel_history_retry",
    "cancel_model_compare",
    "cancel_overlay_dictation",
    "check_for_updates",
    "clear_model_compare",
    "copy_transcript",
    "delete_all_history",
    "delete_history_item",
    "discover_models",
    "export_settings_file",
    "get_cue_previews",
    "get_meter",
    "get_model_compare",
    "get_overlay_snapshot",
    "get_recording",
    "get_runtime_info",
    "get_session_state",
    "get_settings",
    "get_usage_statistics",
    "import_settings",
    "install_update",
    "list_history",
    "list_history_summaries",
    "list_microphones",
    "manual_reprocess",
    "open_audio_dir",
    "open_github",
    "open_logs",
    "open_openrouter_models",
    "open_settings_dir",
    "overlay_mark_frame",
    "overlay_pointer_matches",
    "overlay_timeline",
    "overlay_timing",
    "play_cue",
    "preview_dsp",
    "preview_error_notification",
    "preview_retention_settings",
    "read_settings_file",
    "recording_api_audio",
    "recording_audio_url",
    "reset_main_window",
    "reset_settings",
    "retry_recording",
    "run_model_compare",
    "run_retention",
    "save_settings",
    "search_history",
    "set_hotkey_capture",
    "show_system_notification",
    "start_filter_sample",
    "start_input_meter",
    "start_model_compare",
    "stop_filter_sample",
    "stop_input_meter",
    "stop_model_compare",
    "store_api_key",
    "test_openai",
    "test_openrouter",
    "toggle_dictation",
};

// Whether `name` is one of the 64, compared byte for byte.
bool is_command_name(std::string_view name);

}  // namespace murmia::ui_config
