// Names the main window shares with its pages: which page and settings tab shows, where a
// dictation stands, and how a page asks for a toast.
import type { ToastType } from "./toast";

export type Page = "home" | "dictionary" | "analytics" | "settings";
export type SettingsTab = "general" | "engine" | "permissions" | "about";
export type DictationStatus = "idle" | "recording" | "transcribing" | "injecting";
export type AdvancedOption = "stt" | "stt-formatting" | "e2e";
export type ShowToast = (message: string, type?: ToastType, title?: string) => void;
