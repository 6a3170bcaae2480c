// The demo portal's page as a user meets it: its buttons, inputs and visible text, found by the
// ids and classes the page gives them.

const FINISHED = ['completed', 'failed', 'cancelled'];
const TRANSFER_LIMIT_MS = 90_000;

export class PortalPage {
  constructor(page, system) {
    this.page = page;
    this.system = system;
  }

  // Opens the page and waits until it knows whether the application trusts it.
  async open() {
    await this.page.goto(this.system.portal + '/');
    await this.page.locator('#connection:not([data-state="checking"])').waitFor();
  }

  async connection() {
    return {
      state: await this.page.getAttribute('#connection', 'data-state'),
      text: await this.page.textContent('#connection-text'),
    };
  }

  async waitForConnection(state) {
    await this.page.locator(`#connection[data-state="${state}"]`).waitFor();
    return this.connection();
  }

  uploadFiles(files) { return this.page.setInputFiles('#upload-files', files); }
  uploadFolder(folder) { return this.page.setInputFiles('#upload-folder', folder); }

  async uploadChosen(storeAs) {
    await this.page.fill('#chosen-name', storeAs);
    await this.page.click('#upload-chosen');
  }

  // Refreshes the list of the agent's files and presses Download in the row of `file`.
  async download(file) {
    await this.page.click('#refresh-files');
    await this.page.click(`#files tr[data-path=${JSON.stringify(file)}] button.download`);
  }

  // The row of one transfer in the list; kind is upload, folder, chosen or download.
  row(kind, title) {
    return new TransferRow(this.page,
      `#transfers > li.transfer[data-kind="${kind}"]:has(.t-title[title=${JSON.stringify(title)}])`);
  }
}

export class TransferRow {
  constructor(page, selector) {
    this.page = page;
    this.selector = selector;
    this.locator = page.locator(selector);
  }

  // Waits until the transfer has ended; what the row shows then.
  async finished() {
    const ended = FINISHED.map((state) => `[data-state="${state}"]`).join(', ');
    await this.page.locator(`${this.selector}:is(${ended})`).waitFor({ timeout: TRANSFER_LIMIT_MS });
    return this.shown();
  }

  async shown() {
    return {
      state: await this.locator.getAttribute('data-state'),
      badge: await this.locator.locator('.badge').textContent(),
      detail: await this.locator.locator('.t-detail').textContent(),
      amount: await this.locator.locator('.t-amount').textContent(),
    };
  }

  cancel() { return this.locator.locator('button.cancel').click(); }
}
