// Page-wide table from surface id to the search handle of that surface's
// mounted terminal; the search bar looks handles up here.

export interface SearchResults {
  resultIndex: number;
  resultCount: number;
}

export interface SearchOptions {
  caseSensitive: boolean;
  regex: boolean;
  wholeWord: boolean;
  decorations: {
    matchBackground: string;
    activeMatchBackground: string;
    matchOverviewRuler: string;
    activeMatchColorOverviewRuler: string;
  };
}

export interface SearchHandle {
  findNext(query: string, options: SearchOptions): boolean;
  findPrevious(query: string, options: SearchOptions): boolean;
  clearDecorations(): void;
  onDidChangeResults(listener: (r: SearchResults) => void): { dispose(): void };
}

const handles = new Map<string, SearchHandle>();

export const searchRegistry = {
  register(surfaceId: string, handle: SearchHandle): void {
    handles.set(surfaceId, handle);
  },
  unregister(surfaceId: string): void {
    handles.delete(surfaceId);
  },
  lookup(surfaceId: string): SearchHandle | undefined {
    return handles.get(surfaceId);
  },
};
