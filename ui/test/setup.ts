// jsdom has no canvas; the widget's modules probe for one when they load.
HTMLCanvasElement.prototype.getContext = (() => null) as never;
