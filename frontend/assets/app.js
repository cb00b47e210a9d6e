// The page's entry module.
import { startPage } from "./js/start.js";

startPage(window, document);
