// The save dialog as a GTK file chooser. The worker that asks posts the dialog
// to the main thread and waits on a promise; the dialog runs modeless of the
// loop (no gtk_dialog_run), answering from its "response" signal. If the task
// or the dialog goes away unanswered, the promise is kept with an error so that
// the worker never waits forever.
#include <gtk/gtk.h>

#include <future>
#include <vector>

#include "fw/dialogs.hpp"
#include "fw/gtk.hpp"

namespace fw {
namespace {

using Answer = Result<std::optional<std::string>>;

struct Pending {
    std::promise<Answer> promise;
    bool answered = false;
    void answer(Answer a) {
        if (answered) return;
        answered = true;
        promise.set_value(std::move(a));
    }
    ~Pending() { answer(Error("the save dialog closed without an answer")); }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
        pending->answer(std::optional<std::string>());
    } else {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        if (path) pending->answer(std::optional<std::string>(path));
        else pending->answer(Error("the chosen location is not a file-system path"));
        g_free(path);
        if (file) g_object_unref(file);
    }
    g_object_unref(dialog);
}

void show_on_main(const SaveDialog& d, std::shared_ptr<Pending> pending) {
    GtkWindow* parent = nullptr;
    if (d.parent && d.parent->valid()) parent = static_cast<GtkWindow*>(d.parent->native_handle());
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // As native save dialogs do: replacing a file takes a second yes.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, d.default_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(std::move(pending)),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// One button: the answer it gives and the text it shows.
struct Button {
    std::string answer, label;
};

// A caller's label is shown as written: GTK would read "_" as a mnemonic mark.
std::string literal_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// In the order shown: the cancelling button first, the confirming one last.
std::vector<Button> buttons_of(const MessageDialog& d) {
    if (d.buttons == "YesNo") return {{"No", "_No"}, {"Yes", "_Yes"}};
    if (d.buttons == "OkCancel") {
        Button cancel{"Cancel", "_Cancel"}, confirm{"Ok", "_OK"};
        if (d.cancel_label) cancel = {*d.cancel_label, literal_label(*d.cancel_label)};
        if (d.ok_label) confirm = {*d.ok_label, literal_label(*d.ok_label)};
        return {cancel, confirm};
    }
    return {{"Ok", "_OK"}};
}

struct MessageAnswer {
    std::vector<Button> buttons;
    std::function<void(Result<std::string>)> done;
    bool answered = false;
    void answer(Result<std::string> a) {
        if (answered) return;
        answered = true;
        done(std::move(a));
    }
    ~MessageAnswer() { answer(Error("the message dialog closed without an answer")); }
};

// Response ids are the buttons' indexes; closing the box counts as the
// cancelling button (the only one of a single-button box).
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& a = *static_cast<std::shared_ptr<MessageAnswer>*>(data);
    size_t i = response >= 0 && static_cast<size_t>(response) < a->buttons.size() ? static_cast<size_t>(response) : 0;
    a->answer(a->buttons[i].answer);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_on_main(const MessageDialog& d, std::function<void(Result<std::string>)> done) {
    GtkWindow* parent = nullptr;
    if (d.parent && d.parent->valid()) parent = static_cast<GtkWindow*>(d.parent->native_handle());
    GtkMessageType type = d.kind == "warning" ? GTK_MESSAGE_WARNING
                          : d.kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
    // Modal only to its own window: an unattached box must not hold every other window up.
    auto flags = parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
    GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    auto answer = std::make_shared<MessageAnswer>();
    answer->buttons = buttons_of(d);
    for (size_t i = 0; i < answer->buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), answer->buttons[i].label.c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(answer->buttons.size() - 1));
    answer->done = std::move(done);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), new std::shared_ptr<MessageAnswer>(std::move(answer)),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<MessageAnswer>*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

class GtkDialogs final : public Dialogs {
  public:
    void show_message(const MessageDialog& d, std::function<void(Result<std::string>)> done) override {
        if (!app_.valid() || app_.backend().name() != "gtk") {
            done(Error("native dialogs need the GTK backend"));
            return;
        }
        // In place on the main thread, queued from a worker; never waited for.
        app_.post([d, done = std::move(done)]() mutable { show_message_on_main(d, std::move(done)); });
    }

    Status init(App& app) override {
        app_ = app;
        return ok();
    }

    Answer save_file(const SaveDialog& d) override {
        if (!app_.valid()) return Error("the dialog facility is not initialised");
        if (app_.backend().name() != "gtk") return Error("native dialogs need the GTK backend");
        if (app_.on_main_thread()) return Error("a save dialog cannot wait on the main thread");
        auto pending = std::make_shared<Pending>();
        auto answer = pending->promise.get_future();
        app_.post([d, pending]() mutable { show_on_main(d, std::move(pending)); });
        pending.reset();
        return answer.get();
    }

  private:
    App app_;
};

}  // namespace
}  // namespace fw

std::shared_ptr<fw::Dialogs> fw::gtk::make_dialogs() { return std::make_shared<GtkDialogs>(); }
