// The demo vendor service over real HTTP on 127.0.0.1.

#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <curl/curl.h>
#include <mutex>
#include <zip.h>

using namespace hrd::demo;

// QtTest keeps table cells in QVariant, so addColumn and QFETCH need both types registered as
// metatypes.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(CURLcode)

namespace {

// Holds the two results of a request apart: code tells how the transfer went, status what the
// server answered. A body that breaks off gives status 200 together with CURLE_PARTIAL_FILE, so
// tests often check both.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray body;
    QList<QByteArray> headers;  // raw header lines of the last response

    // Compares names without regard to case and returns the first match, trimmed. A missing header
    // and an empty one both give an empty array, which the tests use to check that a header was
    // not sent.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : headers) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// libcurl calls this once per piece of the body, so the pieces are appended. Returning anything
// but the size received would make libcurl abort the transfer with a write error.
size_t collect_body(char* data, size_t size, size_t n, void* user)
{
    static_cast<Reply*>(user)->body.append(data, int(size * n));
    return size * n;
}

// libcurl passes one header line per call, including the status line and the blank line at the
// end. A status line starts a new response, so the lines of an interim one are dropped and only
// the last response's headers remain.
size_t collect_header(char* data, size_t size, size_t n, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    const QByteArray line = QByteArray(data, int(size * n)).trimmed();
    if (line.startsWith("HTTP/"))
        reply->headers.clear();
    else if (!line.isEmpty())
        reply->headers << line;
    return size * n;
}

// One request with libcurl; form set: a form-encoded POST; extra header lines.
Reply fetch(const QString& url, const QList<QPair<QString, QString>>* form = nullptr, const QString& user = QString(),
            const QString& password = QString(), const QList<QByteArray>& extra_headers = {})
{
    // The callbacks write into this object through the pointers given below, so it must stay in
    // place until the transfer has ended.
    Reply reply;
    CURL* curl = curl_easy_init();
    // Stays null without extra headers, which libcurl takes as no custom list. libcurl does not
    // copy the list, so it is freed only after the transfer.
    curl_slist* header_list = nullptr;
    for (const QByteArray& line : extra_headers)
        header_list = curl_slist_append(header_list, line.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    const QByteArray url_bytes = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url_bytes.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);  // a hung server fails the test instead of blocking it
    // Declared outside the if because CURLOPT_POSTFIELDS keeps only the pointer: the bytes must
    // live until curl_easy_perform() returns.
    QByteArray body;
    if (form) {
        QStringList fields;
        // Names and values are encoded separately, so a "&", "=" or "+" inside a value cannot be
        // taken for form syntax. The result is pure ASCII, so the Latin-1 conversions lose
        // nothing.
        for (const auto& [name, value] : *form)
            fields << QString::fromLatin1(QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value));
        body = fields.join(QLatin1Char('&')).toLatin1();
        // Setting this option also turns the request into a POST. The length is found by the
        // terminating zero, which works because percent-encoding leaves no zero byte in the text.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    }
    const QByteArray credentials = (user + QLatin1Char(':') + password).toUtf8();
    // With an empty user no Authorization header is sent at all. The cases without client
    // credentials depend on this.
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.constData());
    }
    reply.code = curl_easy_perform(curl);
    // Stays 0 when no response arrived, as with a refused connection. It must be read before the
    // cleanup, which frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(header_list);
    return reply;
}

Reply fetch_with(const QString& url, const QList<QByteArray>& headers)
{
    return fetch(url, nullptr, QString(), QString(), headers);
}

// Gives an empty array when the file cannot be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Maps each file's path relative to root to its content. Relative keys let two folders in
// different places compare equal, and the sorted map makes the order of the directory listing
// irrelevant. Hidden files are not visited, as the filter does not ask for them.
QMap<QString, QByteArray> tree_bytes(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), read_file(path));
    }
    return out;
}

// The pointer leads into the caller's vector, so the vector must outlive it and stay unchanged; do
// not pass a temporary. Returns null when no title matches, and callers check that before reading
// further.
const ProductSpec* find_product(const std::vector<ProductSpec>& list, const QString& title)
{
    for (const ProductSpec& p : list)
        if (p.title == title)
            return &p;
    return nullptr;
}

}  // namespace

// The archives are generated once, in initTestCase(), and the tests read them from generated_
// without changing them. What a service records goes to a temporary data folder of each test, so
// reports or a released update do not reach the next test. Requests block the test's thread, so
// the service has to answer from another one.
class TestDemoService : public QObject {
    Q_OBJECT

    QString generated_;  // a data folder with the default catalogue

    // A service on its own data folder serving the default catalogue's files.
    std::unique_ptr<DemoService> make_service(QTemporaryDir& dir)
    {
        // The service keeps its own state in dir but serves files from generated_, which saves
        // generating them for each test. The service is returned unstarted, and dir must outlive
        // it.
        auto service = std::make_unique<DemoService>(dir.path());
        service->set_products(DemoService::default_catalogue(generated_));
        return service;
    }

    Reply sign_in(const DemoService& s, const QString& user = QStringLiteral("demo"),
                  const QString& password = QStringLiteral("demo1234"))
    {
        // Two separate pairs of credentials are sent: the customer's in the form, the client's as
        // HTTP Basic. Only the customer's can be chosen here; the client's come from the service's
        // account.
        const QList<QPair<QString, QString>> form{{QStringLiteral("username"), user},
                                                  {QStringLiteral("password"), password}};
        return fetch(s.api_url() + QStringLiteral("/login"), &form, s.account().client_user,
                     s.account().client_password);
    }

    // Finds a product in a sign-in answer by its title. A body that is not JSON, a missing list or
    // an unknown title gives an empty object, so the caller's next comparison fails instead of the
    // lookup crashing.
    static QJsonObject product_json(const Reply& r, const QString& title)
    {
        for (const QJsonValue v : QJsonDocument::fromJson(r.body).object().value(QStringLiteral("products")).toArray())
            if (v.toObject().value(QStringLiteral("product_title")).toString() == title)
                return v.toObject();
        return {};
    }

    // Searches the main list before the update list and returns the first entry with that
    // filename, or an empty object when neither has it.
    static QJsonObject file_json(const QJsonObject& product, const QString& filename)
    {
        const QJsonObject links = product.value(QStringLiteral("links")).toObject();
        for (const char* list : {"version_main", "version_update"})
            for (const QJsonValue v : links.value(QLatin1String(list)).toArray())
                if (v.toObject().value(QStringLiteral("filename")).toString() == filename)
                    return v.toObject();
        return {};
    }

private slots:
    void initTestCase()
    {
        // Stays the first step: the sandbox path and all services below are used only after it.
        hrd::test::isolate_user_folders();
        // Needed once per process before the first transfer; cleanupTestCase() is its counterpart.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        generated_ = hrd::test::sandbox_root() + QStringLiteral("/generated");
        // Used only to write the files and never started. It goes away at the end of this slot,
        // while the files stay for the other tests.
        DemoService service(generated_);
        QVERIFY(service.generate_default_catalogue());
    }

    void cleanupTestCase() { curl_global_cleanup(); }

    void generation_is_deterministic()
    {
        // A second, empty folder makes the service build everything anew. Comparing it with the
        // first one fails if a timestamp, a random value or an absolute path gets into a file.
        QTemporaryDir dir;
        DemoService again(dir.path());
        QVERIFY(again.generate_default_catalogue());
        const QMap<QString, QByteArray> first = tree_bytes(generated_);
        QCOMPARE(tree_bytes(dir.path()), first);

        // Every file of the catalogue is there; a second run leaves them alone.
        for (const ProductSpec& p : DemoService::default_catalogue(dir.path())) {
            // For the picture existing is enough, while the archives must also have content:
            // QFileInfo::size() gives 0 for a missing file, so one check covers missing and empty.
            QVERIFY2(QFileInfo::exists(p.image_path), qPrintable(p.image_path));
            for (const auto* list : {&p.main_files, &p.update_files})
                for (const FileSpec& f : *list)
                    QVERIFY2(QFileInfo(f.source_path).size() > 0, qPrintable(f.source_path));
        }
        const QString probe = dir.filePath(QStringLiteral("files/Velvet_Marimba.zip"));
        QFile::resize(probe, 10);  // a change that regeneration would undo
        QVERIFY(again.generate_default_catalogue());
        // Still 10 bytes: generation skips a file that exists, without looking at its content. To
        // get a fresh copy, the old file has to be deleted first.
        QCOMPARE(QFileInfo(probe).size(), qint64(10));
    }

    // The cases the client's behaviour depends on, as the default catalogue has them.
    void default_catalogue_covers_the_cases()
    {
        // This call yields only the descriptions; the files they point to were written in
        // initTestCase().
        const std::vector<ProductSpec> list = DemoService::default_catalogue(generated_);
        QVERIFY(list.size() >= 5);
        for (const ProductSpec& p : list)
            for (const auto* files : {&p.main_files, &p.update_files})
                for (const FileSpec& f : *files)
                    // Only RAR volumes may contain "part": the extraction set is chosen by it.
                    QVERIFY2(!f.filename.contains(QLatin1String("part"))
                                 || f.filename.contains(QRegularExpression(QStringLiteral("\\.part\\d+\\.rar$"))),
                             qPrintable(f.filename));

        // The pointer is tested first, so a product missing from the catalogue fails the check
        // instead of being dereferenced.
        const ProductSpec* zips = find_product(list, QStringLiteral("Aurora Felt Piano"));
        QVERIFY(zips && zips->main_files.size() == 2 && !zips->has_update_list);

        const ProductSpec* rar = find_product(list, QStringLiteral("Nordlys Grand"));
        QVERIFY(rar);
        QStringList names;
        for (const FileSpec& f : rar->main_files)
            names << f.filename;
        // The order matters too: front() below must be the first volume, since the tool is given
        // that one and finds the others beside it.
        QCOMPARE(names, (QStringList{"Nordlys_Grand.part1.rar", "Nordlys_Grand.part2.rar", "Nordlys_Grand.part3.rar",
                                     "Nordlys_Grand_Instruments.zip"}));
        // The set has one top folder, so unar unpacks it straight into the product folder.
        QTemporaryDir out;
        QProcess unar;
        unar.setProcessChannelMode(QProcess::MergedChannels);
        unar.start(QStringLiteral("unar"),
                   {QStringLiteral("-o"), out.path(), QStringLiteral("-f"), rar->main_files.front().source_path});
        // Also false when unar cannot be started, so the test needs that program on the path. The
        // limit is two minutes.
        QVERIFY(unar.waitForFinished(120000));
        QCOMPARE(unar.exitCode(), 0);
        QVERIFY(QFileInfo(out.filePath(QStringLiteral("Samples/High/E6.wav"))).isFile());
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Samples"});

        // The Mac-made ZIP: .DS_Store and __MACOSX entries, the .DS_Store bytes
        // well below 0.05 percent of the product.
        const ProductSpec* mac = find_product(list, QStringLiteral("Velvet Marimba"));
        QVERIFY(mac);
        // The C library needs the path in the file system's encoding, which encodeName() gives.
        // The archive is opened only for reading, as other tests share it.
        zip_t* za = zip_open(QFile::encodeName(mac->main_files.front().source_path).constData(), ZIP_RDONLY, nullptr);
        QVERIFY(za);
        qint64 total = 0, ds_store = 0;
        bool macosx = false;
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(za, zip_uint64_t(i), 0, &st);
            const QString name = QString::fromUtf8(st.name);
            // This is the unpacked size, so the share computed below compares unpacked bytes and
            // does not depend on how well an entry compresses.
            total += qint64(st.size);
            // Matches anywhere in the path, so a .DS_Store in a subfolder counts, and so does one
            // whose name only has a prefix, such as "._.DS_Store".
            if (name.contains(QLatin1String(".DS_Store")))
                ds_store += qint64(st.size);
            macosx = macosx || name.startsWith(QLatin1String("__MACOSX/"));
        }
        zip_close(za);
        QVERIFY(macosx);
        QVERIFY(ds_store > 0);
        // With 6,000 bytes of .DS_Store, for example, the product would need more than 12,000,000
        // bytes. The check that ds_store is above zero keeps this one from passing without such
        // entries.
        QVERIFY(ds_store * 100.0 / total < 0.05);

        const ProductSpec* update = find_product(list, QStringLiteral("Ember Cello"));
        // The update is listed as unreleased from the start; release_update_adds_the_version()
        // relies on that to see it appear.
        QVERIFY(update && update->unreleased_versions == QStringList{"1.1"} && update->update_files.size() == 1);
        QCOMPARE(update->update_files.front().version_id, QStringLiteral("1.1"));

        const ProductSpec* spaced = find_product(list, QStringLiteral("Fjörd Strings Ensemble"));
        // The space in the file name is what sign_in() needs to try both ways of encoding it in a
        // link.
        QVERIFY(spaced && spaced->main_files.front().filename.contains(QLatin1Char(' ')));

        // One file that starts at a count of "5" is enough here.
        // download_reports_are_counted_and_kept() builds on such a file when it expects 7 after
        // two reports.
        bool at_five = false;
        for (const ProductSpec& p : list)
            for (const FileSpec& f : p.main_files)
                at_five = at_five || f.download_count == QLatin1String("5");
        QVERIFY(at_five);
    }

    // An empty client_password stands for a request without any client credentials, not for one
    // with an empty password.
    void sign_in_data()
    {
        QTest::addColumn<QString>("client_password");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << "demo-client-secret"
                                  << "demo"
                                  << "demo1234" << 200;
        QTest::newRow("wrong client password") << "nope"
                                               << "demo"
                                               << "demo1234" << 401;
        QTest::newRow("no client credentials") << ""
                                               << "demo"
                                               << "demo1234" << 401;
        QTest::newRow("wrong customer password") << "demo-client-secret"
                                                 << "demo"
                                                 << "demo12345" << 401;
        QTest::newRow("unknown customer") << "demo-client-secret"
                                          << "someone"
                                          << "demo1234" << 401;
    }

    void sign_in()
    {
        QFETCH(QString, client_password);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, status);
        QTemporaryDir dir;
        auto service = make_service(dir);
        QVERIFY(service->start(0));
        const QList<QPair<QString, QString>> form{{"username", user}, {"password", password}};
        // Dropping the user name along with the empty password makes fetch() leave out the
        // Authorization header.
        const Reply r = fetch(service->api_url() + "/login", &form,
                              client_password.isEmpty() ? QString() : service->account().client_user, client_password);
        // Holds for the 401 rows as well: libcurl treats an HTTP error as a completed transfer
        // unless told otherwise.
        QCOMPARE(r.code, CURLE_OK);
        QCOMPARE(int(r.status), status);
        const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
        // A refused sign-in carries an explanation and no products, so the row ends here; the rest
        // would find nothing to check.
        if (status != 200) {
            QVERIFY(answer.contains(QStringLiteral("detail")));
            return;
        }
        QCOMPARE(answer.value("user_name").toString(), QStringLiteral("Alex Demo"));
        QCOMPARE(answer.value("products").toArray().size(), int(service->products().size()));

        const QJsonObject product = product_json(r, QStringLiteral("Fjörd Strings Ensemble"));
        for (const char* field : {"product_title", "product_image", "id", "product_url", "versions", "links"})
            QVERIFY2(product.contains(QLatin1String(field)), field);
        QCOMPARE(product.value("versions").toObject().keys(), QStringList{"1.0"});
        const QJsonObject file = file_json(product, QStringLiteral("Fjord Strings Ensemble.zip"));
        QCOMPARE(file.value("download_count").toString(), QStringLiteral("2"));
        QCOMPARE(file.value("product_version_id").toString(), QStringLiteral("1.0"));
        QVERIFY(!file.value("key").toString().isEmpty());

        // The link as the client uses it ("+" for spaces) and percent-encoded.
        const QString link = file.value("link").toString();
        // The link arrives with a plain space, so it is not a valid URL yet and whoever uses it
        // has to encode it first.
        QCOMPARE(link, service->base_url() + QStringLiteral("/files/Fjord Strings Ensemble.zip"));
        const QByteArray bytes = read_file(generated_ + QStringLiteral("/files/Fjord Strings Ensemble.zip"));
        // Both spellings must lead to the same file. libcurl sends them as they are, so it is the
        // service that turns "+" and "%20" back into a space.
        for (const QString& form_of_space : {QStringLiteral("+"), QStringLiteral("%20")}) {
            const Reply archive = fetch(QString(link).replace(QLatin1Char(' '), form_of_space));
            QCOMPARE(archive.status, 200L);
            QCOMPARE(archive.header("Content-Length"), QByteArray::number(bytes.size()));
            QVERIFY(archive.body == bytes);
        }
        // Requests are counted under the decoded path, so the two spellings add up to 2 on one
        // entry.
        QCOMPARE(service->request_count(QStringLiteral("/files/Fjord Strings Ensemble.zip")), 2);

        // The picture needs the client credentials.
        const QString image = product.value("product_image").toString();
        QCOMPARE(fetch(image).status, 401L);
        const Reply picture = fetch(image, nullptr, service->account().client_user, service->account().client_password);
        QCOMPARE(picture.status, 200L);
        QCOMPARE(QImage::fromData(picture.body).size(), QSize(370, 320));
    }

    void login_override_answers_as_given()
    {
        QTemporaryDir dir;
        auto service = make_service(dir);
        QVERIFY(service->start(0));
        // The override comes before any check of the customer: the same unknown user gets 200 here
        // and 401 once it is cleared. The body goes out unchanged, even though it is not JSON.
        service->set_login_override(200, "not json");
        Reply r = sign_in(*service, QStringLiteral("anyone"), QStringLiteral("anything"));
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.body, QByteArray("not json"));
        service->clear_login_override();
        QCOMPARE(sign_in(*service, QStringLiteral("anyone"), QStringLiteral("anything")).status, 401L);
        // An overridden answer still counts as a request: one with the override and one without
        // make 2.
        QCOMPARE(service->request_count(QStringLiteral("/api/login")), 2);
    }

    void download_reports_are_counted_and_kept()
    {
        QTemporaryDir dir;
        const QString filename = QStringLiteral("Glasswing_Harp.zip");
        // Lives outside the block because it must outlast the first service. The block ends that
        // service before another one opens the same data folder.
        QString key;
        {
            auto service = make_service(dir);
            QVERIFY(service->start(0));
            // The key is known only from a sign-in answer, so the test signs in before it can
            // report.
            key = file_json(product_json(sign_in(*service), "Glasswing Harp"), filename).value("key").toString();
            QVERIFY(!key.isEmpty());
            const QList<QPair<QString, QString>> form{{"key", key}};
            const DemoAccount a = service->account();
            // The refused report must not be counted: after this request and two accepted ones the
            // count is 2, not 3.
            QCOMPARE(fetch(service->api_url() + "/download", &form, a.client_user, "wrong").status, 401L);
            QCOMPARE(fetch(service->api_url() + "/download", &form, a.client_user, a.client_password).status, 200L);
            QCOMPARE(fetch(service->api_url() + "/download", &form, a.client_user, a.client_password).status, 200L);
            QCOMPARE(service->report_count(key), 2);
        }
        auto restarted = make_service(dir);
        // Checked before the start, so the count can only come from the data folder.
        QCOMPARE(restarted->report_count(key), 2);
        QVERIFY(restarted->start(0));
        const QJsonObject file = file_json(product_json(sign_in(*restarted), "Glasswing Harp"), filename);
        QCOMPARE(file.value("download_count").toString(), QStringLiteral("7"));  // 5 at first, 2 reports
    }

    void release_update_adds_the_version()
    {
        QTemporaryDir dir;
        auto service = make_service(dir);
        QVERIFY(service->start(0));
        QJsonObject cello = product_json(sign_in(*service), QStringLiteral("Ember Cello"));
        QCOMPARE(cello.value("versions").toObject().keys(), QStringList{"1.0"});
        // While the update is unreleased, neither its version nor its file shows up in the answer.
        QVERIFY(cello.value("links").toObject().value("version_update").toArray().isEmpty());

        // As "hrd-demo-service release-update" does from another process.
        QVERIFY(DemoService::release_update_in(dir.path()));
        // The release was made through the folder alone, without this object, so the running
        // service has to notice it there and needs no restart.
        QVERIFY(service->update_released());
        cello = product_json(sign_in(*service), QStringLiteral("Ember Cello"));
        // QJsonObject returns its keys sorted, so the order here does not depend on how the
        // service added the versions.
        QCOMPARE(cello.value("versions").toObject().keys(), (QStringList{"1.0", "1.1"}));
        const QJsonArray update = cello.value("links").toObject().value("version_update").toArray();
        QCOMPARE(update.size(), 1);
        QCOMPARE(update.at(0).toObject().value("filename").toString(), QStringLiteral("Ember_Cello_1.1.zip"));
        QCOMPARE(update.at(0).toObject().value("product_version_id").toString(), QStringLiteral("1.1"));
    }

    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<CURLcode>("code");
        QTest::addColumn<long>("status");
        QTest::addColumn<int>("received");              // -1: the whole file
        QTest::addColumn<QByteArray>("length_header");  // "size": the file's size; "any": not checked
        QTest::newRow("none") << Fault{} << CURLE_OK << 200L << -1 << QByteArray("size");
        QTest::newRow("drop after 1000 bytes")
            << Fault{Fault::DropAfter, 1000} << CURLE_PARTIAL_FILE << 200L << 1000 << QByteArray("size");
        // Nothing announces the size, so the client takes the closed connection as the end. The
        // empty expected value means that the header must be absent.
        QTest::newRow("no content length") << Fault{Fault::NoContentLength} << CURLE_OK << 200L << -1 << QByteArray();
        // Here the client notices the break without a length, because the final chunk that ends a
        // chunked body never comes.
        QTest::newRow("chunked body breaks off")
            << Fault{Fault::BrokenChunked, 1500} << CURLE_PARTIAL_FILE << 200L << 1500 << QByteArray();
        // -2 stands for an HTML error page in place of the archive. The transfer itself is
        // complete, hence CURLE_OK beside status 503.
        QTest::newRow("error status") << Fault{Fault::ErrorStatus, 0, 503} << CURLE_OK << 503L << -2
                                      << QByteArray("any");
        QTest::newRow("trickle") << Fault{Fault::Trickle, 0, 500, 400000} << CURLE_OK << 200L << -1
                                 << QByteArray("size");
        QTest::newRow("body cut") << Fault{Fault::CutBody, 1200} << CURLE_PARTIAL_FILE << 200L << 1200
                                  << QByteArray("size");
        // Faults can combine effects: this one ignores ranges and, given a byte count, also cuts
        // the body. Without a count, as in byte_ranges_data(), the whole file is sent.
        QTest::newRow("whole, cut") << Fault{Fault::IgnoreRange, 900} << CURLE_PARTIAL_FILE << 200L << 900
                                    << QByteArray("size");
        QTest::newRow("stall, then closed")
            << Fault{Fault::Stall, 800, 500, 0, 0, 300} << CURLE_PARTIAL_FILE << 200L << 800 << QByteArray("size");
    }

    void faults()
    {
        QFETCH(Fault, fault);
        QFETCH(CURLcode, code);
        QFETCH(long, status);
        QFETCH(int, received);
        QFETCH(QByteArray, length_header);
        QTemporaryDir dir;
        // The archive has to be longer than the largest cut in the table, 1500 bytes; otherwise a
        // cut row would receive the whole file.
        const QByteArray bytes = make_wav_tone(440.0, 0.5);
        QVERIFY(write_zip(dir.filePath("Tone.zip"), {{"Tone.wav", bytes}}, false));
        // Read back from disk, so the comparison uses exactly the bytes that the service will
        // send.
        const QByteArray archive = read_file(dir.filePath("Tone.zip"));
        // A subfolder keeps the service's own data apart from the archive beside it.
        DemoService service(dir.filePath("data"));
        ProductSpec p;
        p.title = QStringLiteral("Tone");
        p.versions = QStringList{"1"};
        p.main_files = {FileSpec{"Tone.zip", dir.filePath("Tone.zip"), "1", "0", "tone-key"}};
        service.set_products({p});
        service.set_fault("Tone.zip", fault);
        QVERIFY(service.start(0));

        const Reply r = fetch(service.base_url() + "/files/Tone.zip");
        QCOMPARE(r.code, code);
        QCOMPARE(r.status, status);
        if (received == -2) {
            QVERIFY(r.body.contains("<html"));
            QVERIFY(r.header("Content-Type").startsWith("text/html"));
        } else {
            // The received part must match byte for byte and in length: after a drop at 1000 the
            // client has exactly the first 1000 bytes, no more and no fewer.
            QCOMPARE(r.body, received < 0 ? archive : archive.left(received));
        }
        // A broken transfer still announces the full size, and this is how libcurl notices the
        // loss: with 1000 bytes received of a larger announced length it returns
        // CURLE_PARTIAL_FILE.
        if (length_header != "any")
            QCOMPARE(r.header("Content-Length"),
                     length_header == "size" ? QByteArray::number(archive.size()) : length_header);
        if (fault.kind == Fault::BrokenChunked)
            QCOMPARE(r.header("Transfer-Encoding"), QByteArray("chunked"));
    }

    // Archives answer a single byte range (206, or 416 past the end) while
    // If-Range names the file they have; otherwise, and for several ranges
    // or faults that stand for servers without ranges, the whole file.
    void byte_ranges_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("if_range");  // "etag", "date", "weak", "other" or empty
        QTest::addColumn<long>("status");
        QTest::addColumn<int>("from");   // the body is the file from here ...
        QTest::addColumn<int>("count");  // ... this many bytes (-1: to the end)
        QTest::addColumn<int>("sent");   // bytes before the connection breaks (-1: all of them)
        const Fault none;
        QTest::newRow("from an offset") << none << "bytes=100-"
                                        << "" << 206L << 100 << -1 << -1;
        QTest::newRow("closed range") << none << "bytes=10-19"
                                      << "" << 206L << 10 << 10 << -1;
        // A negative start counts from the end: for a file of 5000 bytes, -50 means that the body
        // begins at byte 4950.
        QTest::newRow("last bytes") << none << "bytes=-50"
                                    << "" << 206L << -50 << -1 << -1;
        // SIZE is replaced by the archive's length. Positions run from 0 to length - 1, so this is
        // the first one that cannot be served.
        QTest::newRow("past the end") << none << "bytes=SIZE-"
                                      << "" << 416L << 0 << 0 << -1;
        QTest::newRow("several ranges") << none << "bytes=0-1,5-6"
                                        << "" << 200L << 0 << -1 << -1;
        QTest::newRow("same entity tag") << none << "bytes=100-"
                                         << "etag" << 206L << 100 << -1 << -1;
        QTest::newRow("same date") << none << "bytes=100-"
                                   << "date" << 206L << 100 << -1 << -1;
        QTest::newRow("another entity tag") << none << "bytes=100-"
                                            << "other" << 200L << 0 << -1 << -1;
        // HTTP allows only a strong entity tag in If-Range, since a weak one does not promise
        // equal bytes. The whole file is the right answer even though the tag is the file's own.
        QTest::newRow("weak entity tag") << none << "bytes=100-"
                                         << "weak" << 200L << 0 << -1 << -1;
        // DropAfter counts from the start of the file: the break at 1000 leaves 500 bytes for a
        // range that begins at 500.
        QTest::newRow("cut after the start") << Fault{Fault::DropAfter, 1000} << "bytes=500-"
                                             << "" << 206L << 500 << -1 << 500;
        QTest::newRow("trickle") << Fault{Fault::Trickle, 0, 500, 400000} << "bytes=100-"
                                 << "" << 206L << 100 << -1 << -1;
        QTest::newRow("no ranges without a length") << Fault{Fault::NoContentLength} << "bytes=100-"
                                                    << "" << 200L << 0 << -1 << -1;
        QTest::newRow("ranges ignored") << Fault{Fault::IgnoreRange} << "bytes=100-"
                                        << "etag" << 200L << 0 << -1 << -1;
        // CutBody counts the bytes of this answer instead: 300 are sent, wherever the range
        // begins. Stall below counts the same way.
        QTest::newRow("body cut after the start") << Fault{Fault::CutBody, 300} << "bytes=500-"
                                                  << "" << 206L << 500 << -1 << 300;
        // The body is the one asked for; only the Content-Range header is wrong, by 7 bytes.
        QTest::newRow("wrong content range") << Fault{Fault::WrongRange, 7} << "bytes=100-"
                                             << "etag" << 206L << 100 << -1 << -1;
        // The tag does not match, so a correct server would send the whole file. This fault sends
        // the part anyway.
        QTest::newRow("if-range ignored") << Fault{Fault::IgnoreIfRange} << "bytes=100-"
                                          << "other" << 206L << 100 << -1 << -1;
        QTest::newRow("stall after the start") << Fault{Fault::Stall, 200, 500, 0, 0, 100} << "bytes=300-"
                                               << "" << 206L << 300 << -1 << 200;
    }
    void byte_ranges()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, range);
        QFETCH(QString, if_range);
        QFETCH(long, status);
        QFETCH(int, from);
        QFETCH(int, count);
        QFETCH(int, sent);
        QTemporaryDir dir;
        QVERIFY(write_zip(dir.filePath("Tone.zip"), {{"Tone.wav", make_wav_tone(440.0, 0.2)}}, false));
        const QByteArray archive = read_file(dir.filePath("Tone.zip"));
        DemoService service(dir.filePath("data"));
        ProductSpec p;
        p.title = QStringLiteral("Tone");
        p.versions = QStringList{"1"};
        p.main_files = {FileSpec{"Tone.zip", dir.filePath("Tone.zip"), "1", "0", "tone-key"}};
        service.set_products({p});
        QVERIFY(service.start(0));
        const QString url = service.base_url() + "/files/Tone.zip";
        // Fetched before the fault is set, because the If-Range rows need the tag and the date of
        // an undisturbed answer.
        const Reply plain = fetch(url);
        QCOMPARE(plain.header("ETag"), service.etag_of("Tone.zip").toUtf8());
        QVERIFY(!plain.header("Last-Modified").isEmpty());
        QVERIFY(!plain.header("Date").isEmpty());
        QCOMPARE(plain.header("Accept-Ranges"), QByteArray("bytes"));

        service.set_fault("Tone.zip", fault);
        // QFETCH gave this slot its own copy of the text, so replacing in place does not change
        // the table.
        QList<QByteArray> headers{"Range: " + range.replace("SIZE", QString::number(archive.size())).toLatin1()};
        if (if_range == "etag")
            headers << "If-Range: " + plain.header("ETag");
        else if (if_range == "date")
            headers << "If-Range: " + plain.header("Last-Modified");
        else if (if_range == "weak")
            headers << "If-Range: W/" + plain.header("ETag");
        else if (if_range == "other")
            headers << "If-Range: \"another\"";
        const Reply r = fetch_with(url, headers);
        QCOMPARE(r.status, status);
        if (status == 416) {
            QCOMPARE(r.header("Content-Range"), "bytes */" + QByteArray::number(archive.size()));
            return;
        }
        // From here on, begin is a position in the file. The 416 row has returned already, so it
        // lies within the archive.
        const int begin = from < 0 ? archive.size() + from : from;
        // mid() takes -1 as "to the end", so the table's values can be passed on. The closed range
        // 10-19 gives mid(10, 10); the drop at 1000 gives mid(500, 500).
        QCOMPARE(r.body, archive.mid(begin, sent >= 0 ? sent : count));
        if (status == 206) {
            // What was asked for; a WrongRange answer names another place.
            const int end = count < 0 ? archive.size() : begin + count;
            const int shift = fault.kind == Fault::WrongRange ? int(fault.bytes) : 0;
            // The last position in this header is inclusive, while end is one past it: the closed
            // range has begin 10 and end 20, and the header names 10-19. A broken transfer still
            // names the full range.
            QCOMPARE(r.header("Content-Range"), QStringLiteral("bytes %1-%2/%3")
                                                    .arg(begin + shift)
                                                    .arg(end - 1 + shift)
                                                    .arg(archive.size())
                                                    .toLatin1());
        }
        // These two faults stand for a server without range support, so the header that offers
        // ranges must be missing as well.
        const bool answers_whole = fault.kind == Fault::IgnoreRange || fault.kind == Fault::NoContentLength;
        QCOMPARE(r.header("Accept-Ranges"), answers_whole ? QByteArray() : QByteArray("bytes"));
        QCOMPARE(r.code, sent >= 0 ? CURLE_PARTIAL_FILE : CURLE_OK);
    }

    // The helpers of the resume and retry tests: an outage, a fault for a
    // number of answers, a changed file, and the counts of what was sent.
    void outage_spent_faults_and_changed_files()
    {
        QTemporaryDir dir;
        QVERIFY(write_zip(dir.filePath("Tone.zip"), {{"Tone.wav", make_wav_tone(440.0, 0.2)}}, false));
        const QByteArray archive = read_file(dir.filePath("Tone.zip"));
        DemoService service(dir.filePath("data"));
        ProductSpec p;
        p.title = QStringLiteral("Tone");
        p.versions = QStringList{"1"};
        p.main_files = {FileSpec{"Tone.zip", dir.filePath("Tone.zip"), "1", "0", "tone-key"}};
        service.set_products({p});
        QVERIFY(service.start(0));
        const QString url = service.base_url() + "/files/Tone.zip";

        // Once: a first-byte probe does not spend it, the answer that breaks does.
        service.set_fault("Tone.zip", Fault{Fault::DropAfter, 1000, 500, 0, 1});
        // One byte stays below the limit of 1000, so nothing breaks and the single use remains.
        // The three transfers then add up to 1 + 1000 + the full size.
        QCOMPARE(fetch_with(url, {"Range: bytes=0-0"}).body, archive.left(1));
        QCOMPARE(fetch(url).code, CURLE_PARTIAL_FILE);
        QCOMPARE(fetch(url).body, archive);
        // Counted once the bytes are handed to the connection: the count may trail the client a moment.
        QVERIFY(hrd::test::wait_until([&] { return service.bytes_served("Tone.zip") == 1 + 1000 + archive.size(); }));
        service.reset_transfer_stats();
        QCOMPARE(service.bytes_served_total(), qint64(0));

        const QString old_tag = service.etag_of("Tone.zip");
        // The new content has the same length as the old, so the size cannot give the change away;
        // only the tag can.
        const QByteArray changed = QByteArray(archive.size(), 'c');
        QVERIFY(service.change_file("Tone.zip", changed));
        QVERIFY(service.etag_of("Tone.zip") != old_tag);
        QCOMPARE(fetch(url).body, changed);

        service.refuse_connections_for(600);
        // An outage closes the port itself: the client gets no connection at all, unlike an error
        // status, which needs one.
        QCOMPARE(fetch(url).code, CURLE_COULDNT_CONNECT);
        // The service comes back by itself when the time is over, without another start(). Waiting
        // for that avoids a race with the next request.
        QVERIFY(hrd::test::wait_until([&] { return service.is_running(); }, 10000));
        QCOMPARE(fetch(url).body, changed);
        service.refuse_connections_for(60000);
        service.stop();  // ends the outage at once
        QVERIFY(!service.is_running());
    }

    // A script answers a file's requests in order; the hook sees each
    // request first, numbered per file, and may change the file for it.
    void fault_scripts_and_the_request_hook()
    {
        QTemporaryDir dir;
        QVERIFY(write_zip(dir.filePath("Tone.zip"), {{"Tone.wav", make_wav_tone(440.0, 0.2)}}, false));
        const QByteArray archive = read_file(dir.filePath("Tone.zip"));
        const QByteArray changed(archive.size(), 'x');
        DemoService service(dir.filePath("data"));
        ProductSpec p;
        p.title = QStringLiteral("Tone");
        p.versions = QStringList{"1"};
        p.main_files = {FileSpec{"Tone.zip", dir.filePath("Tone.zip"), "1", "0", "tone-key"}};
        service.set_products({p});
        QVERIFY(service.start(0));
        const QString url = service.base_url() + "/files/Tone.zip";
        // fetch() blocks this thread until the answer is there, so the hook runs on a thread of
        // the service. The lock guards the two lists it fills.
        std::mutex m;
        QList<int> seen;
        QStringList names;
        service.set_request_hook([&](const QString& name, int index) {
            std::lock_guard<std::mutex> lock(m);
            names << name;
            seen << index;
            // Indexes start at 0, so 3 is the fourth request, the first one after the script has
            // ended.
            if (index == 3)
                service.change_file(name, changed);
        });
        // The last value of each fault is the number of answers it covers: request 0 gets status
        // 502, requests 1 and 2 get 100 bytes each, and request 3 is answered normally.
        service.set_fault_script("Tone.zip",
                                 {Fault{Fault::ErrorStatus, 0, 502, 0, 1}, Fault{Fault::CutBody, 100, 0, 0, 2}});
        QCOMPARE(fetch(url).status, 502L);
        for (int i = 0; i < 2; ++i) {
            const Reply cut = fetch(url);
            QCOMPARE(cut.code, CURLE_PARTIAL_FILE);
            QCOMPARE(cut.body, archive.left(100));
        }
        QCOMPARE(fetch(url).body, changed);  // the script is spent; the hook changed the file first
        QCOMPARE(seen, (QList<int>{0, 1, 2, 3}));
        QCOMPARE(names, (QStringList{"Tone.zip", "Tone.zip", "Tone.zip", "Tone.zip"}));
        // Drops the faults and restarts the numbering, but leaves the hook and the changed file in
        // place: the next request is seen as number 0 and still gets the new content.
        service.clear_faults();
        QCOMPARE(fetch(url).body, changed);
        QCOMPARE(seen.last(), 0);  // counted anew
    }

    void start_stop_and_pages()
    {
        QTemporaryDir dir;
        DemoService service(dir.path());
        // Port 0 lets the system pick a free one, so test runs cannot collide. The number is known
        // only after the start.
        QVERIFY(service.start(0));
        const int port = service.port();
        QVERIFY(port > 0);
        QCOMPARE(service.base_url(), QStringLiteral("http://127.0.0.1:%1").arg(port));
        QCOMPARE(service.api_url(), service.base_url() + QStringLiteral("/api"));
        // No products were set, so these pages have to work without a catalogue.
        for (const char* page : {"/", "/users/profile/", "/users/register/", "/users/changepassword/", "/contacts/"}) {
            const Reply r = fetch(service.base_url() + QLatin1String(page));
            QCOMPARE(r.status, 200L);
            QVERIFY(r.body.contains("<html"));
        }

        // A second service cannot take the same port.
        DemoService other(dir.filePath("other"));
        // A taken port makes start() return false. The first service keeps running, as the
        // requests below show.
        QVERIFY(!other.start(port));

        service.set_refuse_all(true);
        // Refusing still accepts the connection and answers 503, whereas the stopped service below
        // cannot be reached at all. A client has to tell these two apart.
        QCOMPARE(fetch(service.base_url() + "/").status, 503L);
        service.set_refuse_all(false);

        // The port must be free again when this returns, since the start below asks for the same
        // number.
        service.stop();
        QCOMPARE(fetch(service.base_url() + "/").code, CURLE_COULDNT_CONNECT);
        QVERIFY(service.start(port));  // back on the same port, as the connectivity tests need
        QCOMPARE(fetch(service.base_url() + "/").status, 200L);
    }
};

QTEST_GUILESS_MAIN(TestDemoService)
#include "test_demo_service.moc"
