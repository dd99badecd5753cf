(function () {
  window.addEventListener('contextmenu', function (e) { e.preventDefault(); e.stopPropagation(); }, true);
  window.addEventListener('keydown', function (e) {
    var k = (e.key || '').toLowerCase();
    if (k === 'f12' || ((e.ctrlKey || e.metaKey) && e.shiftKey && (k === 'i' || k === 'j' || k === 'c'))) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
})();
