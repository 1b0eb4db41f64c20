// The one data set of the loopback stand-ins: the demo's workspace and what the
// host tests find in it. The product API fakes (workspace_fakes.mjs), the AI
// server's chats (chat_fakes.mjs) and the documents (document_fakes.mjs) all
// serve from here, so a sidebar row always opens something that exists.
//
// Times are relative to the moment the data is built; call the functions again
// for a fresh copy (the fakes change their copy as requests arrive).

// The id and slug that the capture bootstrap answers too.
export const DEMO_WORKSPACE = { id: "ws-1", slug: "acme", name: "Acme Studio", rootOmbrelItemId: "root-1" };

// The AI server's chats of the workspace.
export const demoChats = () => [
  { id: "chat-plan", title: "[Plan](https://example.org/p)   for May", updatedAt: Date.now() - 60_000, messages: [
    { role: "user", content: "Plan May" }, { role: "assistant", content: "A plan for **May**." }] },
  { id: "chat-old", title: "Older notes", updatedAt: Date.now() - 3 * 86_400_000, startedByAssistant: true, messages: [] },
];

// The workspace's notes; the two of presentation "document" are its documents.
export const demoDocuments = () => [
  { id: "0f8fad5b-d9cb-469f-a165-70867728950e", title: "Launch plan", content: "# Launch plan\n\nShip the beta on Friday.",
    syncModel: "crdt", updatedAt: Date.now() - 2 * 3600_000 },
  { id: "7c9e6679-7425-40de-944b-e07fc1f90ae7", title: "Reading notes", content: "# Reading notes\n\nChapter one: habits.",
    syncModel: "linear", updatedAt: Date.now() - 26 * 3600_000 },
  { id: "card-1", title: "A card", content: "A card", presentation: "card", updatedAt: Date.now() },
];

// The workspace's billing record for the period: a credit allowance above 0, so
// that the chat's mode menu shows its credit meter.
export const DEMO_BILLING = { creditAllowance: 2000, creditsUsed: 640 };

export const DEMO_FILE = {
  productId: "prod-guide",
  fileName: "brand-kit-guide.txt",
  contentType: "text/plain; charset=utf-8",
  content: "Acme brand kit\n\nLogo: keep a clear space of one letter height around it.\nColours: ink #1a1a1a, paper #fcfcfa.\n",
};

export function demoData() {
  const documents = demoDocuments().filter((d) => (d.presentation ?? "document") === "document");
  return {
    workspaces: [DEMO_WORKSPACE],
    sidebars: {
      [DEMO_WORKSPACE.id]: {
        // board-1 and board-2 are the capture bootstrap's destinations.
        boards: [{ id: "board-1", title: "Ideas" }, { id: "board-2", title: "Reading" }, { id: "board-3", title: "Launch" }],
        tables: [{ id: "table-1", title: "Content calendar" }, { id: "table-2", title: "Sponsors" }],
        products: [
          { kind: "course", id: "prod-course", title: "Creator Academy" },
          { kind: "download", id: DEMO_FILE.productId, title: "Brand kit guide", fileName: DEMO_FILE.fileName },
          { kind: "newsletter", id: "prod-weekly", title: "The Weekly", videoId: "M7lc1UVf-VE" },
        ],
        communities: [{ id: "comm-1", name: "Acme Creators Club" }],
        chats: demoChats().map(({ id, title }) => ({ id, title })),
        documents: documents.map(({ id, title }) => ({ id, title })),
      },
    },
    unread: { [DEMO_WORKSPACE.id]: 7 },
    files: { [DEMO_FILE.productId]: DEMO_FILE },
  };
}
