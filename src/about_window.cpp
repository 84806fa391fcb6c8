/*
 * Builds the about page once, in the constructor: a title row above a column with the version, the
 * help link and the log file's place. The texts are read at that moment and not refreshed here.
 * The widgets get this page as their parent, so Qt deletes them with it.
 */
#include "about_window.h"

#include "build_config.h"
#include "config.h"
#include "core/log.h"
#include "utils.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

AboutWidget::AboutWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(50);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 60, 0);
    title = make_page_title(QStringLiteral("About"), this);
    title_row->addWidget(title, 1, Qt::AlignLeft);
    layout->addLayout(title_row, 1);

    auto* panel = new QVBoxLayout();

    version_label =
        new QLabel(QStringLiteral("Current Downloader version: ") + QStringLiteral(HRD_BUILD_VERSION), this);
    // Plain text keeps Qt from guessing the format and taking a version or path with angle
    // brackets for markup.
    version_label->setTextFormat(Qt::PlainText);
    version_label->setFont(scaled_font(12, true));
    version_label->setStyleSheet(QStringLiteral("QLabel {margin-top: 0; margin-left: 5}"));
    panel->addWidget(version_label, 0, Qt::AlignLeft);

    // The address is escaped only where it stands inside the HTML attribute; LinkLabel also gets
    // it as it is.
    const QString contact_url = SITE_URL() + QStringLiteral("/contacts/");
    help_link = new LinkLabel(
        QStringLiteral("<a href=\"%1\" style=\"color: #0457c4; text-decoration: none;\"><span>Need help?</span></a>")
            .arg(contact_url.toHtmlEscaped()),
        contact_url, this);
    help_link->setFont(scaled_font(12, true));
    help_link->setAccessibleName(QStringLiteral("Need help?"));
    panel->addWidget(help_link, 0, Qt::AlignLeft);

    const QString log_file = hrd::log_file_path();
    log_file_label =
        new QLabel(log_file.isEmpty() ? QStringLiteral("Log file: none (the log goes to standard output only)")
                                      : QStringLiteral("Log file: ") + QDir::toNativeSeparators(log_file),
                   this);
    log_file_label->setTextFormat(Qt::PlainText);
    log_file_label->setFont(scaled_font(10));
    log_file_label->setStyleSheet(QStringLiteral("QLabel {margin-left: 5}"));
    log_file_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_file_label->setCursor(Qt::IBeamCursor);
    log_file_label->setAccessibleName(QStringLiteral("Log file"));
    panel->addWidget(log_file_label, 0, Qt::AlignLeft);

    // The stretch takes the spare height, so the labels stay together at the top of the panel.
    panel->addStretch();
    layout->addLayout(panel, 9);
}
