// Catalogue answer, version comparison, ordering and the progress and
// extraction rules that need no widget.

#include "core/card_state.h"
#include "core/catalogue.h"
#include "core/extraction_set.h"
#include "core/ordering.h"
#include "core/path_safety.h"
#include "core/progress.h"
#include "core/session_request.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>

using namespace hrd;

// Checks the rules that turn a catalogue answer into products, files and texts, calling plain
// functions with literal input and comparing what they return. Qt Test runs the private slots in
// turn; where a slot has a twin ending in _data, the twin first fills a table and the slot then
// runs once per row, fetching the cells by column name and type. A changed column name or type
// must therefore be changed in both. The tests share no state, so each can run alone, and a failed
// comparison ends the current row only.
class TestCatalogueRules : public QObject {
    Q_OBJECT

private slots:
    void parse_answers_data();
    void parse_answers();
    void unsafe_names_are_left_out();
    void read_as_one_document_data();
    void read_as_one_document();
    void title_folder_names_data();
    void title_folder_names();
    void card_states_data();
    void card_states();
    void duplicate_keys();
    void file_list_is_main_then_update();
    void download_counts_data();
    void download_counts();
    void version_comparison_data();
    void version_comparison();
    void greeting_data();
    void greeting();
    void ordering_data();
    void ordering();
    void grid_cells();
    void percent_texts_data();
    void percent_texts();
    void row_labels();
    void extraction_rules();
    void start_probe_lines_data();
    void start_probe_lines();
};

// Where a row is refused, the last two columns are not looked at. A missing product list and a
// list of the wrong type are refusals, while null counts as an empty list, so that an account
// without products can still sign in with its name.
void TestCatalogueRules::parse_answers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("products");
    QTest::addColumn<bool>("has_name");
    QTest::newRow("not json") << QByteArray("<html>oops</html>") << false << 0 << false;
    QTest::newRow("array, not object") << QByteArray("[]") << false << 0 << false;
    QTest::newRow("no products") << QByteArray(R"({"user_name":"Ann"})") << false << 0 << false;
    QTest::newRow("products not a list") << QByteArray(R"({"products":"x"})") << false << 0 << false;
    QTest::newRow("products null") << QByteArray(R"({"user_name":"Ann","products":null})") << true << 0 << true;
    QTest::newRow("products empty") << QByteArray(R"({"products":[]})") << true << 0 << false;
    // The literal link holds a space and must come back unchanged. The version list is made of the
    // keys of "versions", so {"1":"x"} has to give "1" and not "x".
    QTest::newRow("one product") << QByteArray(
        R"({"user_name":"Ann","products":[{"product_title":"Keys","versions":{"1":"x"},
                        "links":{"version_main":[{"filename":"a.zip","link":"http://127.0.0.1/a b.zip",
                        "key":"k1","download_count":"2","product_version_id":"1"}]}}]})")
                                 << true << 1 << true;
}

void TestCatalogueRules::parse_answers()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(int, products);
    QFETCH(bool, has_name);
    QString why;
    const auto catalogue = parse_catalogue(body, &why);
    QCOMPARE(catalogue.has_value(), accepted);
    // A refusal must come with a reason. The return is needed because the optional holds nothing
    // here and the comparisons below dereference it.
    if (!accepted) {
        QVERIFY(!why.isEmpty());
        return;
    }
    QCOMPARE(catalogue->products.size(), products);
    QCOMPARE(catalogue->user_name.has_value(), has_name);
    // The detailed checks fit the one row with a product; the other accepted rows have an empty
    // list, where products[0] would be out of range.
    if (products == 1) {
        const FileEntry& f = catalogue->products[0].files[0];
        QCOMPARE(f.link, QStringLiteral("http://127.0.0.1/a b.zip"));
        QCOMPARE(f.download_count, QStringLiteral("2"));
        QCOMPARE(catalogue->products[0].versions, QStringList{"1"});
    }
}

// The answer is read a product at a time; whatever its layout, the result is
// the one the answer read as one document gives: the same products (titles,
// ids, pictures, files, versions) and display name, or a refusal.
void TestCatalogueRules::read_as_one_document_data()
{
    QTest::addColumn<QByteArray>("body");
    // This product has two versions written as "2" then "1", one main and one update file, a
    // numeric id and a numeric download count. Product b differs on purpose: its id is a text and
    // its file list is empty.
    const QByteArray a = R"({"product_title":"A","id":7,"product_image":"http://127.0.0.1/a.png",)"
                         R"("versions":{"2":1,"1":1},"links":{"version_main":[{"filename":"a.zip","key":"k"}],)"
                         R"("version_update":[{"filename":"u.zip","download_count":3}]}})";
    const QByteArray b = R"({"product_title":"B \"]}[{\\","id":"x-9","links":{"version_main":[]}})";
    // The + binds tighter than <<, so the whole body is joined into one byte array before it
    // enters the row. The rows hold no expected result: the test works it out from Qt's own
    // reading of the same bytes, so a new layout needs just a new row here.
    QTest::newRow("two products") << "{\"user_name\":\"Ann\",\"products\":[" + a + "," + b + "]}";
    QTest::newRow("white space everywhere")
        << " \r\n{ \"products\" :\t[ " + a + " ,\n" + b + " ] , \"user_name\" : \"Bo\" }\n";
    QTest::newRow("brackets and quotes in texts") << R"({"user_name":"]}\"{[","products":[)" + b + "]}";
    // The key "products" also appears inside "x", and as a plain text inside "y". The list at the
    // top level of the answer is the one that counts, so a search for the word alone would pick
    // the wrong place.
    QTest::newRow("products before and after other keys")
        << R"({"x":{"products":[1]},"products":[)" + a + R"(],"y":["products",{"z":"]"}]})";
    // Bodies without a or b are wrapped in QByteArray by hand. Qt Test stores a bare literal as a
    // QString, which would not match the type of the "body" column.
    QTest::newRow("empty list") << QByteArray(R"({"products":[ ]})");
    // Each of the five entries counts as a product. Those that are not objects read as an empty
    // object, so the result is five products with empty titles and no files.
    QTest::newRow("not objects in the list") << QByteArray(R"({"products":[1,"two",null,[],{}]})");
    QTest::newRow("products given twice") << R"({"products":[)" + a + R"(],"products":[)" + b + "]}";
    QTest::newRow("escaped key") << R"({"produ\u0063ts":[)" + a + "]}";
    QTest::newRow("products null") << QByteArray(R"({"products":null,"user_name":"Ann"})");
    QTest::newRow("products a text") << QByteArray(R"({"products":"[]"})");
    QTest::newRow("products an object") << R"({"products":{"a":)" + a + "}}";
    QTest::newRow("no products") << QByteArray(R"({"user_name":"Ann"})");
    // From here on most rows are damaged at one point each. Reading a product at a time could
    // accept such an answer because the products before the damage are sound, yet the answer must
    // be refused as a whole, even when the damage comes after the list has closed.
    QTest::newRow("trailing comma in the list") << R"({"products":[)" + a + ",]}";
    QTest::newRow("comma missing in the list") << R"({"products":[)" + a + " " + b + "]}";
    QTest::newRow("leading comma in the list") << R"({"products":[,)" + a + "]}";
    QTest::newRow("broken product") << R"({"products":[)" + a + R"(,{"product_title":}]})";
    QTest::newRow("broken product among brackets") << QByteArray(R"({"products":[{"a":[1}]]})");
    QTest::newRow("broken key elsewhere") << R"({"products":[)" + a + R"(],"user_name":})";
    QTest::newRow("trailing comma in the object") << R"({"products":[)" + a + "],}";
    QTest::newRow("text after the object") << R"({"products":[)" + a + "]} x";
    QTest::newRow("second object") << R"({"products":[)" + a + R"(]}{"products":[]})";
    QTest::newRow("cut off in a text") << QByteArray(R"({"products":[{"product_title":"A)");
    QTest::newRow("cut off in the list") << R"({"products":[)" + a;
    // The three bytes are the UTF-8 byte order mark. The brace after \xBF is no hexadecimal digit,
    // so it ends the escape; a letter from a to f in that place would be taken into it.
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF{\"products\":[" + a + "]}";
    QTest::newRow("list, not object") << "[" + a + "]";
    // The parser's limit of nesting lies between these two (at the depth of a
    // product in the answer).
    for (const int depth : {1021, 1022}) {
        // The answer's object, its list and the product add three levels around these brackets:
        // 1021 + 3 = 1024 and 1022 + 3 = 1025. A product parsed by itself starts two levels
        // higher, so the reader has to account for the levels it has stripped to refuse at the
        // same depth.
        const QByteArray lists = QByteArray(depth, '[') + QByteArray(depth, ']');
        QTest::addRow("nested %d deep", depth) << R"({"products":[{"product_title":"Deep","d":)" + lists + "}]}";
    }
}

// Uses QJsonDocument as the yardstick: the body is parsed whole, the expected outcome is derived
// from that, and parse_catalogue() must agree on acceptance, name and products.
void TestCatalogueRules::read_as_one_document()
{
    QFETCH(QByteArray, body);
    // What the answer says, read as one document.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // For a body that is a list or does not parse, object() is empty and this value is undefined,
    // which is neither a list nor null, so the row counts as not usable.
    const QJsonValue list = doc.object().value(QStringLiteral("products"));
    const bool usable = error.error == QJsonParseError::NoError && doc.isObject()
                        && doc.object().contains(QStringLiteral("products")) && (list.isArray() || list.isNull());
    QString why;
    const auto catalogue = parse_catalogue(body, &why);
    QCOMPARE(catalogue.has_value(), usable);
    if (!usable) {
        QVERIFY(!why.isEmpty());
        return;
    }
    // A name counts when it is a text. Absent, null or of another type, it must leave user_name
    // unset and not set to an empty text.
    const QJsonValue name = doc.object().value(QStringLiteral("user_name"));
    QCOMPARE(catalogue->user_name.has_value(), name.isString());
    if (name.isString())
        QCOMPARE(*catalogue->user_name, name.toString());
    // For "products": null this gives an empty array, so the expected count is 0 and the loop does
    // not run.
    const QJsonArray products = list.toArray();
    QCOMPARE(catalogue->products.size(), products.size());
    for (int i = 0; i < products.size(); ++i) {
        const QJsonObject o = products.at(i).toObject();
        const ProductInfo& p = catalogue->products.at(i);
        QCOMPARE(p.product_title, o.value(QStringLiteral("product_title")).toString());
        QCOMPARE(p.product_image, o.value(QStringLiteral("product_image")).toString());
        // Compared as a JSON value and not as text, so the number 7 and the text "7" differ, and a
        // missing id must stay undefined.
        QCOMPARE(p.id, o.value(QStringLiteral("id")));
        // QJsonObject hands out its keys sorted, so product a, written with "2" before "1", is
        // expected to list "1", "2".
        QCOMPARE(p.versions, o.value(QStringLiteral("versions")).toObject().keys());
        const QJsonObject links = o.value(QStringLiteral("links")).toObject();
        // The sum holds because the file names in these rows are all acceptable; a row with a name
        // that parse_catalogue() skips would need another count. Product a gives 1 + 1 = 2.
        const int files = links.value(QStringLiteral("version_main")).toArray().size()
                          + links.value(QStringLiteral("version_update")).toArray().size();
        QCOMPARE(p.files.size(), files);
    }
    // Recognises the "two products" row by its opening bytes, so a change to that row's beginning
    // would silently skip these checks. Index 1 is the update file, since main files come first,
    // and its numeric count 3 must arrive as the text "3".
    if (body.startsWith("{\"user_name\":\"Ann\",\"products\":[{")) {  // the first row, in full
        QCOMPARE(catalogue->products.at(0).files.at(0).filename, QStringLiteral("a.zip"));
        QCOMPARE(catalogue->products.at(0).files.at(1).download_count, QStringLiteral("3"));
        QCOMPARE(catalogue->products.at(1).product_title, QStringLiteral("B \"]}[{\\"));
        QCOMPARE(catalogue->products.at(1).id, QJsonValue(QStringLiteral("x-9")));
    }
}

// A product is never left out for its title (the card says why it cannot be
// installed); a file whose name would leave the archives folder is.
void TestCatalogueRules::unsafe_names_are_left_out()
{
    // The three odd titles must survive with the good one, making four products. Of the four files
    // one remains: the others climb out with "..", or name a drive, plainly or behind "./". The
    // expectation does not depend on the system running the test, so drive names are dropped on
    // Linux too.
    const QByteArray body = R"({"products":[
        {"product_title":"../Evil","links":{"version_main":[]}},
        {"product_title":"/abs","links":{"version_main":[]}},
        {"product_title":":Resource","links":{"version_main":[]}},
        {"product_title":"Good","links":{"version_main":[
            {"filename":"ok.zip"},{"filename":"../../x.zip"},{"filename":"C:\\x.zip"},{"filename":"./C:/x.zip"}]}}]})";
    // Made before the parse, since the last check looks for a line logged during it.
    test::LogCapture log;
    const auto catalogue = parse_catalogue(body);
    QVERIFY(catalogue);
    QCOMPARE(catalogue->products.size(), 4);
    QCOMPARE(catalogue->products[3].product_title, QStringLiteral("Good"));
    QCOMPARE(catalogue->products[3].files.size(), 1);
    QCOMPARE(catalogue->products[3].files[0].filename, QStringLiteral("ok.zip"));
    QVERIFY(log.contains_prefix(QStringLiteral("Skipping file ../../x.zip")));
}

// Lets the two types travel in a QVariant, which the test table uses for its cells. It has to
// stand at namespace scope, ahead of the first addColumn or QFETCH with the type.
Q_DECLARE_METATYPE(CardFacts)
Q_DECLARE_METATYPE(CardState)

void TestCatalogueRules::card_states_data()
{
    // The rows together fix which fact wins when several hold. A forbidden title beats starting
    // and waiting; starting beats waiting and a stop; running beats a stop and the quota; waiting
    // beats installed and its update; a stop beats a pending update. A new fact needs rows against
    // its neighbours in this order.
    QTest::addColumn<CardFacts>("facts");
    QTest::addColumn<CardState>("state");
    // Starts from default facts and lets the row change some of them, so a row names just what
    // matters to it and keeps working when CardFacts gains a field.
    auto facts = [](const std::function<void(CardFacts&)>& set) {
        CardFacts f;
        set(f);
        return f;
    };
    QTest::newRow("nothing known") << CardFacts{} << CardState::Available;
    QTest::newRow("installed") << facts([](CardFacts& f) { f.installed = true; }) << CardState::Installed;
    QTest::newRow("installed, update") << facts([](CardFacts& f) {
        f.installed = true;
        f.update_pending = true;
    }) << CardState::UpdateReady;
    // The update flag has no effect without an installed product: the card offers the product as
    // available.
    QTest::newRow("update flagged, not installed")
        << facts([](CardFacts& f) { f.update_pending = true; }) << CardState::Available;
    QTest::newRow("archives on disk") << facts([](CardFacts& f) { f.stop = StopCause::FoundOnDisk; })
                                      << CardState::Stopped;
    QTest::newRow("installed, update stopped") << facts([](CardFacts& f) {
        f.installed = true;
        f.update_pending = true;
        f.stop = StopCause::ConnectionLost;
    }) << CardState::Stopped;
    QTest::newRow("downloaded only") << facts([](CardFacts& f) { f.stop = StopCause::Downloaded; })
                                     << CardState::Stopped;
    QTest::newRow("running over a stop") << facts([](CardFacts& f) {
        f.running = true;
        f.stop = StopCause::Failed;
    }) << CardState::Running;
    QTest::newRow("waiting over its buttons") << facts([](CardFacts& f) {
        f.waiting = true;
        f.installed = true;
        f.update_pending = true;
    }) << CardState::Waiting;
    QTest::newRow("starting from the queue") << facts([](CardFacts& f) {
        f.starting = true;
        f.waiting = true;
        f.stop = StopCause::ConnectionLost;
    }) << CardState::Starting;
    QTest::newRow("starting, title forbidden") << facts([](CardFacts& f) {
        f.starting = true;
        f.title_forbidden = true;
    }) << CardState::Disabled;
    // This row and the next show the limit of the quota: it disables a product that is not
    // installed, even with archives on disk, but leaves the update of an installed one open.
    QTest::newRow("quota, not installed") << facts([](CardFacts& f) {
        f.quota_reached = true;
        f.stop = StopCause::FoundOnDisk;
    }) << CardState::Disabled;
    QTest::newRow("quota, installed with an update") << facts([](CardFacts& f) {
        f.quota_reached = true;
        f.installed = true;
        f.update_pending = true;
    }) << CardState::UpdateReady;
    QTest::newRow("quota does not stop a run under way") << facts([](CardFacts& f) {
        f.quota_reached = true;
        f.running = true;
    }) << CardState::Running;
    QTest::newRow("title forbidden over all") << facts([](CardFacts& f) {
        f.title_forbidden = true;
        f.installed = true;
        f.waiting = true;
    }) << CardState::Disabled;
}

void TestCatalogueRules::card_states()
{
    QFETCH(CardFacts, facts);
    QFETCH(CardState, state);
    // Compares names because Qt Test can print texts, so a failure shows both states. It relies on
    // card_state_name() giving different states different names.
    QCOMPARE(card_state_name(card_state(facts)), card_state_name(state));
}

void TestCatalogueRules::title_folder_names_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("linux");  // the problem on Linux (macOS the same); empty: installable
    QTest::addColumn<QString>("windows");
    const QString fine;
    const QString not_a_name = "Cannot be installed here: the title is not a folder name.";
    // Builds the message for one forbidden character. The tests compare whole sentences, so a
    // change of wording in folder_name_problem() has to be repeated here.
    auto holds = [](const QString& c) { return "Cannot be installed here: a folder name cannot hold \"" + c + "\"."; };
    const QString trailing = "Cannot be installed here: a folder name cannot end with a dot or a space.";
    QTest::newRow("plain") << "Aurora Felt Piano" << fine << fine;
    QTest::newRow("colon") << "Strings: Violin" << fine << holds(":");
    // On Linux a colon is refused at the start alone ("Strings: Violin" passes). On Windows the
    // general rule against colons gives the message, wherever the colon stands.
    QTest::newRow("leading colon: a built-in resource")
        << ":res"
        << "Cannot be installed here: a folder name cannot start with \":\"." << holds(":");
    QTest::newRow("backslash") << "AC\\DC Drums" << fine << holds("\\");
    QTest::newRow("slash") << "AC/DC Drums" << holds("/") << holds("/");
    QTest::newRow("question mark") << "Why?" << fine << holds("?");
    QTest::newRow("quote") << "The \"Grand\"" << fine << holds("\"");
    QTest::newRow("control character") << "Tab\tPiano"
                                       << "Cannot be installed here: a folder name cannot hold a control character."
                                       << "Cannot be installed here: a folder name cannot hold a control character.";
    // Empty, blank, "." and ".." are refused on every system, and before the trailing dot or space
    // rule can speak: on Windows "." gets this message and not the one about its ending.
    QTest::newRow("empty") << "" << not_a_name << not_a_name;
    QTest::newRow("spaces") << "   " << not_a_name << not_a_name;
    QTest::newRow("dot") << "." << not_a_name << not_a_name;
    QTest::newRow("dot dot") << ".." << not_a_name << not_a_name;
    QTest::newRow("leading dots") << "..Keys" << fine << fine;
    QTest::newRow("trailing dot") << "Keys Vol." << fine << trailing;
    QTest::newRow("trailing space") << "Keys " << fine << trailing;
    // Device names match in any case, and the message quotes the title's own spelling. The next
    // rows set the bounds: "LPT1.pack" is caught by the part before the dot, while "CONsole Keys"
    // merely begins like one and passes.
    QTest::newRow("device name") << "con" << fine
                                 << "Cannot be installed here: \"con\" is a name the system keeps for a device.";
    QTest::newRow("device name with extension")
        << "LPT1.pack" << fine << "Cannot be installed here: \"LPT1\" is a name the system keeps for a device.";
    QTest::newRow("device name inside") << "CONsole Keys" << fine << fine;
    QTest::newRow("non-ASCII") << "Nordlys Flügel ñ" << fine << fine;
}

void TestCatalogueRules::title_folder_names()
{
    QFETCH(QString, title);
    QFETCH(QString, linux);
    QFETCH(QString, windows);
    // The platform is an argument, so the Windows rules are checked on any system.
    QCOMPARE(folder_name_problem(title, Platform::Linux), linux);
    QCOMPARE(folder_name_problem(title, Platform::MacOS), linux);
    QCOMPARE(folder_name_problem(title, Platform::Windows), windows);
}

// A key given twice: Qt's parser keeps the last one (and leaks the first
// one's list, a fault of Qt 5 that the leak checker is told about).
void TestCatalogueRules::duplicate_keys()
{
    // Keys repeat at three depths: the product lists, the versions and the main files. Later
    // values replace earlier ones and are not joined to them, which leaves one product, version
    // "2" and the file b.zip.
    const QByteArray body = R"({"a":[1],"a":[2],"products":[{"product_title":"First","links":{}}],
        "products":[{"product_title":"Keys","versions":{"1":"x"},"versions":{"2":"y"},
        "links":{"version_main":[{"filename":"a.zip"}],"version_main":[{"filename":"b.zip"}]}}]})";
    const auto catalogue = parse_catalogue(body);
    QVERIFY(catalogue);
    QCOMPARE(catalogue->products.size(), 1);
    const ProductInfo& p = catalogue->products[0];
    QCOMPARE(p.product_title, QStringLiteral("Keys"));
    QCOMPARE(p.versions, QStringList{"2"});
    QCOMPARE(p.files.size(), 1);
    QCOMPARE(p.files[0].filename, QStringLiteral("b.zip"));
}

void TestCatalogueRules::file_list_is_main_then_update()
{
    // The update list is written first here, so the expected order m1, m2, u shows that the kind
    // of list decides and not its place in the answer. The second product has no update list,
    // which simply adds nothing.
    const QByteArray body = R"({"products":[{"product_title":"P","links":{
        "version_update":[{"filename":"u.zip"}],"version_main":[{"filename":"m1.zip"},{"filename":"m2.zip"}]}},
        {"product_title":"Q","links":{"version_main":[{"filename":"q.zip"}]}}]})";
    const auto catalogue = parse_catalogue(body);
    QVERIFY(catalogue);
    QStringList names;
    for (const FileEntry& f : catalogue->products[0].files)
        names << f.filename;
    QCOMPARE(names, (QStringList{"m1.zip", "m2.zip", "u.zip"}));
    QCOMPARE(catalogue->products[1].files.size(), 1);
}

void TestCatalogueRules::download_counts_data()
{
    // Counts are texts on both sides. Anything that is not a usable count is taken as zero before
    // adding, so "five" and "" become "1", and "-3" becomes "1" and not "-2".
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("raised");
    QTest::newRow("four") << "4"
                          << "5";
    QTest::newRow("zero") << "0"
                          << "1";
    QTest::newRow("spaces") << " 7 "
                            << "8";
    QTest::newRow("empty") << ""
                           << "1";
    QTest::newRow("not a number") << "five"
                                  << "1";
    QTest::newRow("negative") << "-3"
                              << "1";
    // 9223372036854775807 is the largest signed 64-bit integer. The count may reach it but must
    // stop there, and a number too long for the type lands on it as well instead of being treated
    // as unreadable and starting again from 1.
    QTest::newRow("below the largest") << "9223372036854775806"
                                       << "9223372036854775807";
    QTest::newRow("the largest") << "9223372036854775807"
                                 << "9223372036854775807";
    QTest::newRow("beyond the largest") << "99999999999999999999"
                                        << "9223372036854775807";
}

void TestCatalogueRules::download_counts()
{
    QFETCH(QString, count);
    QFETCH(QString, raised);
    QCOMPARE(incremented_count(count), raised);
}

void TestCatalogueRules::version_comparison_data()
{
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("previous");
    QTest::addColumn<bool>("flagged");
    QTest::addColumn<QStringList>("to_add");
    // Nothing known from before means a first sign-in: both versions are to be recorded, but no
    // update is announced, although each is new compared with the empty list.
    QTest::newRow("first sign-in") << QStringList{"1", "2"} << QStringList{} << false << QStringList{"1", "2"};
    // Order does not matter; the lists are compared by content.
    QTest::newRow("unchanged") << QStringList{"1", "2"} << QStringList{"2", "1"} << false << QStringList{};
    QTest::newRow("version added") << QStringList{"1", "2", "3"} << QStringList{"1", "2"} << true << QStringList{"3"};
    // A withdrawn version also raises the flag, with nothing to add, so the flag cannot be derived
    // from to_add being non-empty.
    QTest::newRow("version withdrawn") << QStringList{"2"} << QStringList{"1", "2"} << true << QStringList{};
}

void TestCatalogueRules::version_comparison()
{
    QFETCH(QStringList, current);
    QFETCH(QStringList, previous);
    QFETCH(bool, flagged);
    QFETCH(QStringList, to_add);
    const VersionChange change = compare_versions(current, previous);
    QCOMPARE(change.to_be_updated, flagged);
    QCOMPARE(change.to_add, to_add);
}

void TestCatalogueRules::greeting_data()
{
    // A QVariant column can tell "no name sent" from "an empty name sent": QVariant() is invalid,
    // while QVariant(QString()) is valid and holds an empty text. Both must fall back to the typed
    // user name, as must a name of white space.
    QTest::addColumn<QVariant>("display");
    QTest::addColumn<QString>("expected");
    QTest::newRow("three words") << QVariant(QStringLiteral("Anna Maria Smith")) << "Anna";
    QTest::newRow("absent") << QVariant() << "typed.user";
    QTest::newRow("empty") << QVariant(QString()) << "typed.user";
    QTest::newRow("blank") << QVariant(QStringLiteral("   \t")) << "typed.user";
    QTest::newRow("leading spaces") << QVariant(QStringLiteral("  Ole Nordmann")) << "Ole";
}

void TestCatalogueRules::greeting()
{
    QFETCH(QVariant, display);
    QFETCH(QString, expected);
    // Turns an invalid cell into an absent name; calling toString() on it directly would yield an
    // empty text and lose that case.
    const std::optional<QString> name = display.isValid() ? std::optional<QString>(display.toString()) : std::nullopt;
    QCOMPARE(greeting_name(name, QStringLiteral("typed.user")), expected);
}

void TestCatalogueRules::ordering_data()
{
    QTest::addColumn<int>("sort");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("recent") << 0 << "all"
                            << "" << QStringList{"beta", "Alpha", "alpha", "Gamma"};
    QTest::newRow("ascending, stable") << 2 << "all"
                                       << "" << QStringList{"Alpha", "alpha", "beta", "Gamma"};
    // Sorting ignores case, so "Alpha" and "alpha" tie and keep their catalogue order in both
    // directions. Reversing the ascending list would give "alpha", "Alpha" and fail this row.
    QTest::newRow("descending, stable") << 1 << "all"
                                        << "" << QStringList{"Gamma", "beta", "Alpha", "alpha"};
    QTest::newRow("installed") << 0 << "installed"
                               << "" << QStringList{"Alpha", "Gamma"};
    QTest::newRow("available") << 0 << "available"
                               << "" << QStringList{"beta", "alpha"};
    QTest::newRow("updates, installed or not") << 0 << "updates"
                                               << "" << QStringList{"alpha", "Gamma"};
    QTest::newRow("search, case-insensitive") << 0 << "all"
                                              << "ALP" << QStringList{"Alpha", "alpha"};
    QTest::newRow("empty search") << 0 << "installed"
                                  << "" << QStringList{"Alpha", "Gamma"};
}

void TestCatalogueRules::ordering()
{
    QFETCH(int, sort);
    QFETCH(QString, category);
    QFETCH(QString, search);
    QFETCH(QStringList, expected);
    // The flags after each title are installed and update pending. The four entries cover every
    // combination of the two, and their order is what sort 0 must return unchanged.
    const QVector<CatalogueEntry> catalogue{
        {"beta", false, false}, {"Alpha", true, false}, {"alpha", false, true}, {"Gamma", true, true}};
    QCOMPARE(visible_titles(catalogue, sort, category, search), expected);
}

void TestCatalogueRules::grid_cells()
{
    // Cells are filled row by row, three columns unless told otherwise: index 3 is row 3 / 3 = 1,
    // column 3 % 3 = 0, and with two columns it is row 1, column 1.
    QCOMPARE(grid_cell(2).row, 0);
    QCOMPARE(grid_cell(2).column, 2);
    QCOMPARE(grid_cell(3).row, 1);
    QCOMPARE(grid_cell(3).column, 0);
    QCOMPARE(grid_cell(3, 2).row, 1);
    QCOMPARE(grid_cell(3, 2).column, 1);
    QCOMPARE(grid_cell(3, 0).row, 3);  // never fewer than one column

    // Cards 370 wide, 36 apart, 25 of margin on each side.
    QCOMPARE(grid_columns(1232, 370, 36, 25), 3);  // 3 cards, 2 gaps and the margins exactly
    // Three cards need 3 x 370 + 2 x 36 + 2 x 25 = 1232, so one pixel less drops to two. One card
    // fits exactly in 370 + 50 = 420, and a width of 100 still gives one column. Six need 2450,
    // and a seventh would need 2856, more than 2500.
    QCOMPARE(grid_columns(1231, 370, 36, 25), 2);
    QCOMPARE(grid_columns(420, 370, 36, 25), 1);
    QCOMPARE(grid_columns(100, 370, 36, 25), 1);
    QCOMPARE(grid_columns(2500, 370, 36, 25), 6);
    const QStringList items{"Recent", "Name ↗", "Name ↘"};
    QCOMPARE(sort_index_of(QStringLiteral("name ↘"), items), 2);
    QCOMPARE(sort_index_of(QStringLiteral("recent"), items), 0);
}

void TestCatalogueRules::percent_texts_data()
{
    // With the decimal flag a text has one or two decimals: 50 keeps its ".0", 12.5 is not padded
    // to "12.50", and 66.666 rounds to "66.67". Without the flag there is no decimal point.
    QTest::addColumn<double>("percent");
    QTest::addColumn<bool>("decimal");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 42.0 << false << "42";
    QTest::newRow("12.5") << 12.5 << true << "12.5";
    QTest::newRow("33.33") << 33.333333 << true << "33.33";
    QTest::newRow("50.0") << 50.0 << true << "50.0";
    QTest::newRow("100.0") << 100.0 << true << "100.0";
    QTest::newRow("rounded up") << 66.666 << true << "66.67";
}

void TestCatalogueRules::percent_texts()
{
    QFETCH(double, percent);
    QFETCH(bool, decimal);
    QFETCH(QString, text);
    ProgressEvent event{QStringLiteral("e"), percent, decimal, QStringLiteral("extract-x")};
    QCOMPARE(percent_text(event), text);
    // The kind "e" selects the extraction wording and "d" the download wording; another kind gives
    // an empty text. The % after %1 is not followed by a digit, so arg() leaves it in place.
    QCOMPARE(progress_bar_text(QStringLiteral("e"), text), QStringLiteral("Extracting %1% done.").arg(text));
    QCOMPARE(progress_bar_text(QStringLiteral("d"), text), QStringLiteral("Downloading %1% done.").arg(text));
    QVERIFY(progress_bar_text(QStringLiteral("x"), text).isEmpty());
}

void TestCatalogueRules::row_labels()
{
    QCOMPARE(progress_row_label({"Strings.zip", "", 0, false, "e", "", 0, ""}),
             QStringLiteral("Extracting Product Instruments"));
    QCOMPARE(progress_row_label({"Strings.part1.rar", "", 0, false, "e", "", 0, ""}),
             QStringLiteral("Extracting Product Samples"));
    QCOMPARE(progress_row_label({"Strings.zip", "", 0, false, "d", "", 0, ""}),
             QStringLiteral("Downloading Strings.zip"));
    // A half goes to the even neighbour, so 2.5 falls to 2 and 3.5 rises to 4, where ordinary
    // rounding would give 3 and 4.
    QCOMPARE(round_half_even(2.5), 2LL);
    QCOMPARE(round_half_even(3.5), 4LL);
    QCOMPARE(whole_percent(1, 8), 12);  // 12.5 -> 12
    // A total of zero gives 0 and must not be divided by.
    QCOMPARE(whole_percent(5, 0), 0);
    // 999 of 1000 is 99.9 percent. Cutting off the fraction keeps it at 99, where rounding would
    // show 100 before the work is done.
    QCOMPARE(truncated_percent(999, 1000), 99);
    // Counts beyond their totals and values beyond any integer saturate.
    QCOMPARE(whole_percent(std::numeric_limits<int64_t>::max(), 1), 100);
    QCOMPARE(whole_percent(-5, 100), 0);
    // Converting a double outside the integer's range is undefined in C++, so the limits have to
    // be applied before the conversion. NaN compares false with everything and needs its own case,
    // which gives 0.
    QCOMPARE(round_half_even(1e300), std::numeric_limits<long long>::max());
    QCOMPARE(round_half_even(-1e300), std::numeric_limits<long long>::min());
    QCOMPARE(round_half_even(std::nan("")), 0LL);
}

void TestCatalogueRules::extraction_rules()
{
    // The names probe the volume pattern: "Departure" contains "part" without being a volume,
    // "part01" is a first volume with a padded number, and a PDF counts as extracted although it
    // is no archive. Later volumes are left out because they are unpacked through the first one.
    QStringList run{"Piano.part1.rar",       "Piano.part2.rar", "Piano.part3.rar", "Piano Instruments.zip",
                    "Departure Strings.rar", "Manual.pdf",      "Big.part01.rar",  "Big.part02.rar"};
    QStringList extracted;
    for (const QString& name : run)
        if (is_extracted(name))
            extracted << name;
    QCOMPARE(extracted, (QStringList{"Piano.part1.rar", "Piano Instruments.zip", "Departure Strings.rar", "Manual.pdf",
                                     "Big.part01.rar"}));
    QCOMPARE(update_extraction_files({"A.zip", "Foo.part1.rar", "Foo.part2.rar", "B.zip"}),
             (QStringList{"A.zip", "Foo.part1.rar", "B.zip"}));
    // What an archive waits for before it unpacks: the later volumes of its set in the run.
    QCOMPARE(later_volumes("Piano.part1.rar", run), (QStringList{"Piano.part2.rar", "Piano.part3.rar"}));
    // The padding of the number is kept: after part01 comes part02, not part2.
    QCOMPARE(later_volumes("Big.part01.rar", run), QStringList{"Big.part02.rar"});
    QCOMPARE(later_volumes("Piano.part1.rar", {"Piano.part1.rar", "Piano.part3.rar"}), QStringList());  // a gap ends it
    QCOMPARE(later_volumes("Piano Instruments.zip", run), QStringList());
    QCOMPARE(later_volumes("Departure Strings.rar", run), QStringList());
    // The older naming has no "part" in the first volume: the .rar file comes first, followed by
    // .r00 and .r01. "Departure Strings.rar" above has the same form but no such followers in the
    // run, so it waits for nothing.
    QCOMPARE(later_volumes("Old.rar", {"Old.rar", "Old.r00", "Old.r01"}), (QStringList{"Old.r00", "Old.r01"}));
    // The result is the smallest of the three arguments, and each position is the smallest once:
    // the third, then the first, then the second.
    QCOMPARE(extraction_pool_size(8, 4, 2), 2);
    QCOMPARE(extraction_pool_size(2, 4, 6), 2);
    QCOMPARE(extraction_pool_size(8, 3, 6), 3);
}

Q_DECLARE_METATYPE(service::ProbeOutcome)

// What a card says when the probe before its run failed.
void TestCatalogueRules::start_probe_lines_data()
{
    QTest::addColumn<service::ProbeOutcome>("outcome");
    QTest::addColumn<QString>("line");
    using O = service::ProbeOutcome;
    // An answered probe gives an empty line, as there is nothing to report. The proxy rows expect
    // the name that start_probe_lines() puts into the result, so the two must be changed together.
    QTest::newRow("answered") << O::Reachable << QString();
    QTest::newRow("no answer") << O::Unreachable << "Cannot reach the service. Check your connection and try again.";
    QTest::newRow("certificate") << O::Certificate << "The service's certificate could not be verified.";
    QTest::newRow("proxy down") << O::ProxyNoAnswer << "The proxy proxy.example does not answer.";
    QTest::newRow("proxy credentials")
        << O::ProxyNeedsCredentials
        << "The proxy proxy.example refused the connection: it needs a user name and password.";
}

void TestCatalogueRules::start_probe_lines()
{
    QFETCH(service::ProbeOutcome, outcome);
    QFETCH(QString, line);
    service::ProbeResult probe;
    probe.outcome = outcome;
    probe.proxy = QStringLiteral("proxy.example");
    // The error text is set for every outcome, and no expected line contains it: the outcome picks
    // the sentence, and the technical text must not reach the card.
    probe.error = QStringLiteral("connect timed out");
    QCOMPARE(start_probe_line(probe), line);
}

// Starts a QCoreApplication without a GUI, so the tests run without a display and must not create
// widgets or pixmaps. The .moc file included after it holds the meta-object code that Q_OBJECT
// needs for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCatalogueRules)
#include "test_catalogue_rules.moc"
