// The error pages: a server's error answer told by its kind, and 返回.
(function () {
  // "#http=404": the server answered the page with that status; its answer
  // stands in the history before this page.
  const m = /(?:^#|&)http=(\d{3})(?:&|$)/.exec(location.hash);
  const status = m ? Number(m[1]) : 0;
  const kinds = [
    [(s) => s === 404 || s === 410, "页面不存在", "你要打开的页面不存在或已被删除。"],
    [(s) => s === 401 || s === 403, "没有权限", "你没有权限查看这个页面。"],
    [(s) => s >= 500, "服务器出错", "服务器暂时无法处理这个请求，请稍后再试。"],
    [(s) => s >= 400, "请求无法完成", "服务器没有接受这个请求。"],
  ];
  const kind = status ? kinds.find((k) => k[0](status)) : null;
  if (kind) {
    document.title = kind[1];
    document.querySelector("h1").textContent = kind[1];
    document.querySelector(".muted").textContent = kind[2] + "（HTTP " + status + "）";
  }
  // Back past what failed: a server's answer was a page of the history, a
  // load that never arrived was not. With nothing before it the window
  // opened on the error, and 返回 closes it.
  window.goBack = function () {
    const steps = status ? 2 : 1;
    if (history.length > steps) {
      history.go(-steps);
    } else {
      // Our windows close on the bridge's call; a plain one as a script's.
      if (window.qvClient) qvClient.gClose();
      window.close();
    }
  };
  document.querySelector("button.main").addEventListener("click", () => window.goBack());
})();
