#pragma once

// The program's fixed configuration: service addresses, folders, card size,
// font rules and the settings store with its keys and defaults.
//
// Addresses and client credentials are compiled in from the CMake cache
// (HRD_ENVIRONMENT, HRD_PROD_API_URL, HRD_DEV_API_URL, HRD_PROD_SITE_URL,
// HRD_DEV_SITE_URL, HRD_CLIENT_USER, HRD_CLIENT_PASSWORD, HRD_COMPANY_NAME).
// For development and tests the environment variables HRD_ENVIRONMENT,
// HRD_API_URL, HRD_SITE_URL, HRD_CLIENT_USER and HRD_CLIENT_PASSWORD, when set
// and not empty, replace the built values; they are read at every call.

#include <QFont>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

// "PROD" selects the production service and site.
QString ENVIRONMENT();
// Service API base, ending in "/api": the production base when ENVIRONMENT()
// is "PROD", the development base otherwise; HRD_API_URL replaces either.
QString API_URL();
QString LOGIN_URL();             // API_URL() + "/login"
QString DOWNLOAD_REQUEST_URL();  // API_URL() + "/download"
// Web site base (no trailing slash): production or development like
// API_URL(); HRD_SITE_URL replaces either. Pages are SITE_URL() + "/users/profile/" etc.
QString SITE_URL();
QString CLIENT_USER();
QString CLIENT_PASSWORD();  // never written to the log
QString COMPANY_NAME();     // shown in the main screen's footer

// Default content directory of this system (see hrd::default_contents_directory).
QString CONTENTS_DIRECTORY();

constexpr int PRODUCT_WIDTH = 370;
constexpr int PRODUCT_HEIGHT = 320;
constexpr int CORE_NUM = 4;
constexpr bool DELETE_ARCHIVES_AFTER = false;
constexpr bool INSTALL_IN_BACKGROUND = true;
inline constexpr char SETTINGS_ORG[] = "halvorn_razarudo";
inline constexpr char SETTINGS_APP[] = "downloader";
inline constexpr char MAIN_FONT[] = "Roboto";

double FONT_SCALE_FACTOR();
// base_size * FONT_SCALE_FACTOR(), truncated.
int scaled_point_size(int base_size);
// MAIN_FONT at the scaled point size of base_size.
QFont scaled_font(int base_size, bool bold = false);

// ---- settings store ---------------------------------------------------------
// Every user of the store opens its own handle; all handles of the process see
// the same store.
std::unique_ptr<QSettings> open_settings();

// Keys and their defaults.
QString setting_save_dir_path(QSettings& settings);  // "save_dir_path", CONTENTS_DIRECTORY()
bool setting_del_archives(QSettings& settings);      // "del_archives", DELETE_ARCHIVES_AFTER
int setting_core_num(QSettings& settings);           // "core_num", CORE_NUM
// The download speed limit: "speed_limit_on" (false) and "speed_limit_mb" in
// MB/s (hrd::kSpeedLimitDefaultMB), read as hrd::speed_limit_megabytes reads it.
bool setting_speed_limit_on(QSettings& settings);
double setting_speed_limit_mb(QSettings& settings);
// Runs (and verification) at a lowered priority: "in_background", INSTALL_IN_BACKGROUND.
bool setting_in_background(QSettings& settings);
// The user name of the last good sign-in (never the password).
QString setting_username(QSettings& settings);  // "username", empty
void store_username(QSettings& settings, const QString& username);
// Per product, in the group named by the title exactly as the service sends it.
bool product_done(QSettings& settings, const QString& title);             // "<title>/done", false
QStringList product_versions(QSettings& settings, const QString& title);  // "<title>/versions", empty
QString product_path(QSettings& settings, const QString& title);          // "<title>/path", save_dir_path

// Writes `now` under `key` when this program changed the value since it read
// or last wrote it (`known`), or when the store does not hold the key yet. A
// value that another copy of the program wrote meanwhile is never overwritten
// by this copy's older, unchanged one. settings.sync() first lets the store
// see the other copies' writes.
void store_if_changed(QSettings& settings, const QString& key, const QVariant& known, const QVariant& now);

// A product's saved state: "<title>/done", "<title>/versions", "<title>/path".
struct ProductState {
    bool done = false;
    QStringList versions;
    QString path;
};
// As stored, absent keys at their defaults.
ProductState read_product_state(QSettings& settings, const QString& title);
// Stores each key with store_if_changed (known: what this program read or
// last wrote), then syncs; known becomes now.
// `sync`: false when the caller syncs the store before and after a batch of
// products (each sync reads and writes the whole store).
void write_product_state(QSettings& settings, const QString& title, ProductState& known, const ProductState& now,
                         bool sync = true);

// ---- derived folders --------------------------------------------------------
// The content directory is the value of save_dir_path at the moment of use.
QString archives_directory(const QString& content_dir);  // content_dir joined with "Archives"
// content_dir joined with the title. The caller checks the title first
// (hrd::is_safe_path_name): an unsafe title builds no path.
QString product_folder(const QString& content_dir, const QString& title);
