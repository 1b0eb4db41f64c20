// The save dialog as a GTK file chooser. The worker that asks posts the dialog
// to the main thread and waits on a promise; the dialog runs modeless of the
// loop (no gtk_dialog_run), answering from its "response" signal. If the task
// or the dialog goes away unanswered, the promise is kept with an error so that
// the worker never waits forever.
#include <gtk/gtk.h>

#include <future>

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
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(std::move(pending)),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageAnswer {
    std::string buttons;
    std::function<void(Result<std::string>)> done;
    bool answered = false;
    void answer(Result<std::string> a) {
        if (answered) return;
        answered = true;
        done(std::move(a));
    }
    ~MessageAnswer() { answer(Error("the message dialog closed without an answer")); }
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& a = *static_cast<std::shared_ptr<MessageAnswer>*>(data);
    const bool yes_no = a->buttons == "YesNo";
    // Closing the box counts as its last button.
    if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES) a->answer(std::string(yes_no ? "Yes" : "Ok"));
    else if (a->buttons == "Ok") a->answer(std::string("Ok"));
    else a->answer(std::string(yes_no ? "No" : "Cancel"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

class GtkDialogs final : public Dialogs {
public:
    void show_message(const MessageDialog& d, std::function<void(Result<std::string>)> done) override {
        if (!app_.valid() || app_.backend().name() != "gtk") {
            done(Error("native dialogs need the GTK backend"));
            return;
        }
        GtkWindow* parent = nullptr;
        if (d.parent && d.parent->valid()) parent = static_cast<GtkWindow*>(d.parent->native_handle());
        GtkMessageType type = d.kind == "warning" ? GTK_MESSAGE_WARNING
                              : d.kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE, "%s",
            d.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
        if (d.buttons == "YesNo") {
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        } else if (d.buttons == "OkCancel") {
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
        }
        auto answer = std::make_shared<MessageAnswer>();
        answer->buttons = d.buttons;
        answer->done = std::move(done);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                              new std::shared_ptr<MessageAnswer>(std::move(answer)),
                              [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<MessageAnswer>*>(p); },
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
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
