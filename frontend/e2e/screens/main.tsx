// The screenshot page: ?scene=NAME&locale=en|zh-CN&theme=dark|light renders one fixed scene.
import { render } from "preact";
import { isLocale } from "../../src/i18n";
import "../../src/styles.css";
import "../../src/ui/ui.css";
import { renderScene, SCENES } from "./scenes";
import { pageWords } from "./words";

const params = new URLSearchParams(window.location.search);
const locale = params.get("locale");
const theme = params.get("theme") === "light" ? "light" : "dark";
document.documentElement.dataset.theme = theme;
const root = document.getElementById("root")!;
if (params.get("probe") !== null) {
  root.innerHTML =
    '<div id="probe"><button style="width:40px;height:20px;white-space:nowrap;overflow:hidden">A very long label</button><span>signalReady</span><p>未翻译</p><p>This text is not translated</p><p>已提交 · Refresh</p><p>US Momentum Rotation 不会运行 · QQQ · IBKR</p><p>Tech Leaders 科技龙头</p><input placeholder="Search strategies"></div>';
} else if (params.get("list") !== null) {
  root.textContent = JSON.stringify(Object.keys(SCENES));
} else if (params.get("words") !== null) {
  root.textContent = JSON.stringify(pageWords());
} else {
  const chosen = isLocale(locale) ? locale : "en";
  document.documentElement.lang = chosen;
  render(renderScene(params.get("scene") ?? "workspace-orders", chosen, theme), root);
}
