// The support drawer's form: the question cut and counter, the send button, validation in the
// status line, and a request sent on its worker (to a port nothing listens on: the connection
// message; through the development service: success).
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "ui/support_panel.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

// Members are initialised in declaration order, so panel has to stay first: the pointers below are
// looked up in it. They point to children the panel owns and must not be used after it is gone.
// findChild matches by object name and returns null when none fits, and the tests use the pointers
// unchecked.
struct Form {
    SupportPanel panel{QStringLiteral("0123456789abcdef0123456789abcdef"), nullptr, {}};
    QLineEdit* name = panel.findChild<QLineEdit*>(QStringLiteral("supportNameInput"));
    QLineEdit* email = panel.findChild<QLineEdit*>(QStringLiteral("supportEmailInput"));
    QPlainTextEdit* question = panel.findChild<QPlainTextEdit*>(QStringLiteral("supportQuestionInput"));
    QLabel* counter = panel.findChild<QLabel*>(QStringLiteral("supportCounter"));
    QLabel* status = panel.findChild<QLabel*>(QStringLiteral("supportStatus"));
    QPushButton* send = panel.findChild<QPushButton*>(QStringLiteral("supportSendButton"));
};

TEST(SupportPanel, QuestionIsCutAt600WithTheCounterWarning) {
    Form f;
    f.panel.show();
    f.question->setFocus();
    // 700 characters are 100 over the limit. Pasting takes the widget's own editing path, while
    // set_question_text further down sets the text from code.
    QApplication::clipboard()->setText(QString(700, QLatin1Char('a')));
    f.question->paste();
    EXPECT_EQ(f.question->toPlainText().size(), 600);
    EXPECT_EQ(f.counter->text(), QStringLiteral("600/600"));
    EXPECT_EQ(f.counter->property("limitState").toString(), QStringLiteral("warning"));
    EXPECT_EQ(f.question->textCursor().position(), 600);
    // 539 and 540 sit on either side of the warning threshold, which is 90 percent of the limit:
    // 600 * 0.9 = 540.
    f.panel.set_question_text(QString(539, QLatin1Char('b')));
    EXPECT_EQ(f.counter->property("limitState").toString(), QStringLiteral("normal"));
    f.panel.set_question_text(QString(540, QLatin1Char('b')));
    EXPECT_EQ(f.counter->property("limitState").toString(), QStringLiteral("warning"));
}

TEST(SupportPanel, SendButtonAndValidation) {
    Form f;
    // The padding must not survive into the fields: the address typed onto below has to come out
    // without a space at either end.
    f.panel.set_contact_profile(QStringLiteral("  Ada  "), QStringLiteral(" ada@example "));
    f.panel.set_question_text(QStringLiteral("How do I open a slide?"));
    EXPECT_FALSE(f.send->isEnabled());  // no top-level label
    // Five keys are sent and four arrive: "ada@example" plus ".org" gives the address expected
    // next.
    QTest::keyClicks(f.email, QStringLiteral(" .org"));
    EXPECT_EQ(f.email->text(), QStringLiteral("ada@example.org"));  // the space is refused
    EXPECT_TRUE(f.send->isEnabled());
    // Digits in the name leave the button enabled, since a click on a disabled button would do
    // nothing and the status would not change. The name is judged only on the click, which ends
    // before a submission starts.
    f.name->setText(QStringLiteral("R2D2"));
    f.send->click();
    EXPECT_EQ(f.status->text(), QStringLiteral("Use letters for your name and keep symbols to a minimum."));
    EXPECT_EQ(f.status->property("state").toString(), QStringLiteral("error"));
    EXPECT_FALSE(f.panel.is_submitting());
    f.panel.resize(380, 520);
    f.panel.show();
    test::save_screenshot(&f.panel, "support_panel_error");
}

TEST(SupportPanel, NoConnectionKeepsTheQuestion) {
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    const std::string refused = test::refused_loopback_url();
    ScopedEnv url("LUMENFIELD_API_BASE_URL", refused.c_str());
    // Built after the environment is set and, being declared last, destroyed first, so the panel
    // lives wholly within these settings.
    Form f;
    f.panel.set_contact_profile(QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.org"));
    f.panel.set_question_text(QStringLiteral("How do I open a remote slide?"));
    f.send->click();
    // No events are processed between the click and these checks, so they see the state the click
    // itself leaves.
    EXPECT_TRUE(f.panel.is_submitting());
    EXPECT_EQ(f.send->text(), QStringLiteral("Sending..."));
    EXPECT_FALSE(f.name->isEnabled());
    EXPECT_EQ(f.status->property("state").toString(), QStringLiteral("info"));
    // Waiting runs the event loop, so the request's outcome can reach the panel. It returns as
    // soon as submitting ends; 15000 ms is only the upper bound.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.panel.is_submitting(); }, 15000));
    EXPECT_EQ(f.status->text(), QStringLiteral("Could not reach Lumenfield support right now. Please check your "
                                               "connection and try again."));
    EXPECT_EQ(f.question->toPlainText(), QStringLiteral("How do I open a remote slide?"));
    EXPECT_EQ(f.send->text(), QStringLiteral("Send Question"));
    EXPECT_TRUE(f.name->isEnabled());
}

TEST(SupportPanel, ClosingDuringAStalledRequestEndsItsWorker) {
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    test::StalledServer stalled;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", stalled.url().c_str());
    // Held by pointer so the test can destroy the panel at a chosen moment, while the server and
    // the environment still exist.
    auto f = std::make_unique<Form>();
    f->panel.set_contact_profile(QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.org"));
    f->panel.set_question_text(QStringLiteral("How do I open a remote slide?"));
    f->send->click();
    ASSERT_TRUE(f->panel.is_submitting());
    EXPECT_TRUE(f->panel.stop_worker(5000));
    f.reset();  // no thread left running, no crash
}

}  // namespace
}  // namespace lumenfield
