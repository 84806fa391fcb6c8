/*
 * Supplies the program's configuration from built-in values, environment variables and the user's
 * stored settings. The address and client functions work out their value at each call, with a
 * non-empty environment variable going before the built one. The setting readers take a QSettings
 * the caller has opened and fill in a default for a missing key. Each product's state is kept
 * under its title, and write_product_state compares it with the state last known so that only
 * differences or missing keys are stored.
 */
#include "config.h"

#include "build_config.h"
#include "core/app_rules.h"
#include "core/platform.h"
#include "core/rate_limit.h"

#include <QDir>

namespace {

// The environment variable when set and not empty, the built value otherwise.
QString overridable(const char* variable, const char* built)
{
    const QString value = qEnvironmentVariable(variable);
    // A variable that is set but empty counts as unset, so it cannot blank a built value.
    return value.isEmpty() ? QString::fromUtf8(built) : value;
}

QString without_trailing_slash(QString url)
{
    // Removes every slash at the end, so "base//" becomes "base" and adding "/login" gives exactly
    // one slash between them.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

bool is_production()
{
    // The comparison is exact: "prod" or any other value selects the development addresses.
    return ENVIRONMENT() == QLatin1String("PROD");
}

QString joined(const QString& dir, const QString& name)
{
    // Without this case an empty directory would give "/Archives", a path at the root, instead of
    // the relative "Archives".
    if (dir.isEmpty())
        return name;
    // Both separators are accepted, so "/music" and "/music/" lead to the same "/music/Archives",
    // and a path ending in a backslash gets no second separator.
    if (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\')))
        return dir + name;
    return dir + QLatin1Char('/') + name;
}

}  // namespace

QString ENVIRONMENT()
{
    return overridable("HRD_ENVIRONMENT", HRD_BUILD_ENVIRONMENT);
}

QString API_URL()
{
    // The environment only picks the fallback; HRD_API_URL, when set, applies to production and
    // development alike.
    return without_trailing_slash(
        overridable("HRD_API_URL", is_production() ? HRD_BUILD_PROD_API_URL : HRD_BUILD_DEV_API_URL));
}

QString LOGIN_URL()
{
    return API_URL() + QStringLiteral("/login");
}

QString DOWNLOAD_REQUEST_URL()
{
    return API_URL() + QStringLiteral("/download");
}

QString SITE_URL()
{
    return without_trailing_slash(
        overridable("HRD_SITE_URL", is_production() ? HRD_BUILD_PROD_SITE_URL : HRD_BUILD_DEV_SITE_URL));
}

QString CLIENT_USER()
{
    return overridable("HRD_CLIENT_USER", HRD_BUILD_CLIENT_USER);
}

QString CLIENT_PASSWORD()
{
    return overridable("HRD_CLIENT_PASSWORD", HRD_BUILD_CLIENT_PASSWORD);
}

QString COMPANY_NAME()
{
    return QString::fromUtf8(HRD_BUILD_COMPANY_NAME);
}

QString CONTENTS_DIRECTORY()
{
    return hrd::default_contents_directory(hrd::current_platform(), QDir::homePath());
}

double FONT_SCALE_FACTOR()
{
    return hrd::font_scale_factor(hrd::current_platform());
}

int scaled_point_size(int base_size)
{
    return hrd::scaled_point_size(base_size, hrd::current_platform());
}

QFont scaled_font(int base_size, bool bold)
{
    QFont font(QString::fromLatin1(MAIN_FONT));
    font.setPointSize(scaled_point_size(base_size));
    font.setBold(bold);
    return font;
}

std::unique_ptr<QSettings> open_settings()
{
    return std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP));
}

QString setting_save_dir_path(QSettings& settings)
{
    return settings.value(QStringLiteral("save_dir_path"), CONTENTS_DIRECTORY()).toString();
}

bool setting_del_archives(QSettings& settings)
{
    return settings.value(QStringLiteral("del_archives"), DELETE_ARCHIVES_AFTER).toBool();
}

int setting_core_num(QSettings& settings)
{
    return settings.value(QStringLiteral("core_num"), CORE_NUM).toInt();
}

bool setting_speed_limit_on(QSettings& settings)
{
    return settings.value(QStringLiteral("speed_limit_on"), false).toBool();
}

double setting_speed_limit_mb(QSettings& settings)
{
    return hrd::speed_limit_megabytes(settings.value(QStringLiteral("speed_limit_mb")).toString());
}

bool setting_in_background(QSettings& settings)
{
    return settings.value(QStringLiteral("in_background"), INSTALL_IN_BACKGROUND).toBool();
}

QString setting_username(QSettings& settings)
{
    return settings.value(QStringLiteral("username")).toString();
}

void store_username(QSettings& settings, const QString& username)
{
    settings.setValue(QStringLiteral("username"), username);
    // Writes the name out now rather than when QSettings next saves by itself.
    settings.sync();
}

bool product_done(QSettings& settings, const QString& title)
{
    // QSettings takes the slash as a group separator, so a product titled "Strings" has a group of
    // that name with done, versions and path in it.
    return settings.value(title + QStringLiteral("/done"), false).toBool();
}

QStringList product_versions(QSettings& settings, const QString& title)
{
    return settings.value(title + QStringLiteral("/versions"), QStringList()).toStringList();
}

QString product_path(QSettings& settings, const QString& title)
{
    // A product without a stored path follows the save directory, and moves with it when that
    // setting changes.
    return settings.value(title + QStringLiteral("/path"), setting_save_dir_path(settings)).toString();
}

void store_if_changed(QSettings& settings, const QString& key, const QVariant& known, const QVariant& now)
{
    // A missing key is written even when nothing changed: with done false before and now, the
    // first call stores false. Once the key exists, an unchanged value is not written, so a
    // different value stored meanwhile by another process is kept.
    if (now != known || !settings.contains(key))
        settings.setValue(key, now);
}

ProductState read_product_state(QSettings& settings, const QString& title)
{
    return ProductState{product_done(settings, title), product_versions(settings, title),
                        product_path(settings, title)};
}

void write_product_state(QSettings& settings, const QString& title, ProductState& known, const ProductState& now,
                         bool sync)
{
    // The first sync brings in what other processes have stored, before contains() looks for the
    // keys; the second writes the result out. With sync false both are left to the caller or to
    // QSettings.
    if (sync)
        settings.sync();
    store_if_changed(settings, title + QStringLiteral("/done"), known.done, now.done);
    store_if_changed(settings, title + QStringLiteral("/versions"), known.versions, now.versions);
    store_if_changed(settings, title + QStringLiteral("/path"), known.path, now.path);
    if (sync)
        settings.sync();
    // Has to come after the three comparisons, which need the old state; the next call then
    // compares with what was passed here.
    known = now;
}

QString archives_directory(const QString& content_dir)
{
    return joined(content_dir, QStringLiteral("Archives"));
}

QString product_folder(const QString& content_dir, const QString& title)
{
    return joined(content_dir, title);
}
