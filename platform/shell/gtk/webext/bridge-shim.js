(function(post, maxName) {
'use strict';
var PromiseCtor = Promise;
var MapCtor = Map;
var report = typeof reportError === 'function' ? reportError : null;
var handlers = new MapCtor();
var nextHandler = 1;
var callFunction = Function.prototype.call;
var sliceString = callFunction.bind(String.prototype.slice);
var wellFormed = typeof String.prototype.toWellFormed === 'function' ?
    callFunction.bind(String.prototype.toWellFormed) :
    function(text) {
        return text;
    };
var DOMExceptionCtor = DOMException;
// A call carries the origin of the frame that owns the bridge, not of the
// script that calls it. A frame that relaxed document.domain would let
// another origin of the same site, which did the same, reach its bridge:
// no frame of a shell window may relax it.
function keepDomain(prototype) {
    var property = prototype && Object.getOwnPropertyDescriptor(prototype, 'domain');
    if (!property || !property.set)
        return;
    Object.defineProperty(prototype, 'domain', {
        get: property.get,
        set: function() {
            throw new DOMExceptionCtor(
                'document.domain cannot be changed in this application', 'SecurityError');
        },
        enumerable: property.enumerable,
        configurable: false
    });
}
if (typeof Document === 'function')
    keepDomain(Document.prototype);
if (typeof HTMLDocument === 'function')
    keepDomain(HTMLDocument.prototype);
function invoke(command, args) {
    return new PromiseCtor(function(resolve, reject) {
        if (typeof command !== 'string') {
            reject('invoke needs a command name');
            return;
        }
        // A longer name is refused: its start is enough to say so. A lone
        // surrogate becomes U+FFFD, so that the name reaches the shell whole.
        if (command.length > maxName)
            command = sliceString(command, 0, maxName + 1);
        post(wellFormed(command), args, resolve, reject);
    });
}
function listen(event, handler) {
    if (typeof event !== 'string')
        return PromiseCtor.reject('listen needs an event name');
    if (typeof handler !== 'function')
        return PromiseCtor.reject('listen needs a handler function');
    var id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', {event: event, handler: id})
        .then(
            function(eventId) {
                var done = false;
                return function unlisten() {
                    if (done)
                        return PromiseCtor.resolve(null);
                    done = true;
                    handlers.delete(id);
                    return invoke('plugin:event|unlisten', {event: event, eventId: eventId});
                };
            },
            function(error) {
                handlers.delete(id);
                throw error;
            });
}
// `shared`: other handlers get the same `event`, whose payload, a text or a
// number, none of them can change; the top level is this handler's own.
function dispatch(id, event, shared) {
    var handler = handlers.get(id);
    if (handler === undefined)
        return;
    try {
        handler(shared ? {event: event.event, payload: event.payload} : event);
    } catch (error) {
        if (report)
            report(error);
    }
}
Object.defineProperty(window, '__zephandorBridge', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    enumerable: false,
    configurable: false,
    writable: false
});
return dispatch;
})
