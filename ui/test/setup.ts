// jsdom has no canvas; the widget's modules probe for one when they load.
// Files that run without a document (the pure rules) have no canvas at all.
if (typeof HTMLCanvasElement !== 'undefined') HTMLCanvasElement.prototype.getContext = (() => null) as never;
