/*
 * Holds the page's side of the bridge as two script texts. The first publishes invoke, which posts
 * a command to the host and parses the JSON text that comes back; the second listens for link
 * clicks and sends some of them through that same invoke. The second reads window.__ZEQ__ as it
 * starts, so it fails unless the first has run in that page.
 */
#include "bridge/page_scripts.h"

namespace zeq::bridge {

// The scripts sit between the JS( and )JS markers so that the page-level tests
// can take them from this file unchanged.

std::string_view invoke_script() {
  // The early return matters when the script runs twice in one window: __ZEQ__ is defined as
  // neither writable nor configurable, so defining it anew would throw.
  return R"JS((() => {
  'use strict';
  if (window.__ZEQ__) return;

  // The transport may reject with an Error object; callers get the text alone.
  const errorText = (reason) => (reason instanceof Error ? reason.message : String(reason));

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zeq;
      if (!channel) {
        reject('the host bridge is not available');
        return;
      }
      try {
        // The host answers with the result's JSON text, so that objects keep
        // the key order the host wrote them in.
        channel.postMessage({ cmd, args }).then((text) => {
          try {
            resolve(JSON.parse(text));
          } catch (_) {
            reject('the host gave an answer that is not JSON text');
          }
        }, (reason) => reject(errorText(reason)));
      } catch (error) {
        reject(errorText(error));
      }
    });
  }

  Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
})();
)JS";
}

std::string_view link_interception_script() {
  // The listener sits on window in the bubbling phase, so a page handler that already called
  // preventDefault wins. composedPath finds the link even when the click lands on an element
  // inside it. Ctrl+click on an https: link is cancelled and sent to the host; a plain click
  // without target "_blank", or a Ctrl+click on an ftp: link, keeps its default.
  return R"JS((() => {
  'use strict';
  // Taken now, before page scripts run, so a page cannot redirect the opener.
  const invoke = window.__ZEQ__.invoke;
  const OPENED_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;

    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;

    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;

    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (!OPENED_PROTOCOLS.includes(url.protocol)) return;
    event.preventDefault();
    invoke('opener:open_url', { url: url.href }).catch((reason) => console.error('cannot open ' + url.href + ': ' + reason));
  });
})();
)JS";
}

}  // namespace zeq::bridge
