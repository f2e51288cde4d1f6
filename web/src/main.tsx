import { render } from "preact";
import { App } from "./app";
import { bridge } from "./bridge";
import "./styles.css";

// index.html?view=pill is the indicator window's page; it has no content of its own yet.
const view = new URLSearchParams(window.location.search).get("view") ?? "main";
const root = document.getElementById("root");
document.documentElement.dataset.view = view;
if (root && view !== "pill") render(<App bridge={bridge()} />, root);
