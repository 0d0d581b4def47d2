// The desktop-notification facility's page script: the browser's
// Notification interface, carried by the shell's notify, request-permission
// and is-permission-granted operations through the bridge object. It runs at
// document start, after the bridge script; without a bridge it leaves the
// page alone.
(() => {
  const bridge = window.__VORNISH_BRIDGE__;
  if (!bridge) return;

  const op = (name, args) =>
    bridge.post(JSON.stringify({ k: 'op', op: name, args: args || {} })).then((text) => {
      const answer = JSON.parse(String(text));
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
      throw answer && typeof answer.error === 'string' ? answer.error : 'error';
    });

  // "default" until the shell has answered the one question asked at load.
  let permission = 'default';
  const known = op('notification.is_permission_granted').then(
    (granted) => {
      if (granted === true && permission === 'default') permission = 'granted';
    },
    () => {},
  );

  const fire = (target, type) => {
    const event = new Event(type);
    const handler = target['on' + type];
    if (typeof handler === 'function') handler.call(target, event);
    target.dispatchEvent(event);
  };

  class Notification extends EventTarget {
    #closed = false;

    constructor(title, options) {
      super();
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      const o = options == null ? {} : options;
      Object.defineProperties(this, {
        title: { value: String(title), enumerable: true },
        body: { value: o.body == null ? '' : String(o.body), enumerable: true },
        tag: { value: o.tag == null ? '' : String(o.tag), enumerable: true },
        data: { value: o.data === undefined ? null : o.data, enumerable: true },
      });
      this.onshow = this.onerror = this.onclick = this.onclose = null;
      // Shown only with permission; otherwise the page hears an error, as
      // a browser would tell it.
      known.then(() => {
        if (this.#closed) return;
        if (permission !== 'granted') {
          fire(this, 'error');
          return;
        }
        op('notification.notify', { title: this.title, body: this.body }).then(
          () => fire(this, 'show'),
          () => fire(this, 'error'),
        );
      });
    }

    static get permission() {
      return permission;
    }

    static get maxActions() {
      return 0;
    }

    static requestPermission(callback) {
      const asked = known
        .then(() => (permission === 'granted' ? 'granted' : op('notification.request_permission')))
        .then(
          (answer) => {
            if (answer === 'granted' || answer === 'denied') permission = answer;
            return permission;
          },
          () => permission,
        );
      if (typeof callback === 'function') asked.then((p) => callback(p));
      return asked;
    }

    close() {
      if (this.#closed) return;
      this.#closed = true;
      fire(this, 'close');
    }
  }

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });
})();
