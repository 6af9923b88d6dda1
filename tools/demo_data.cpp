/*
 * Generates deterministic demo rows for the back-office tables. generate_rows chooses a generator
 * by table name; each generator fills rows through Row and passes them one at a time to the
 * caller's RowFn, stopping as soon as it returns false. make_article and make_customer rebuild a
 * record from an Rng seeded by the options' seed, a stream number and the row number. That lets
 * tables that refer to the same article or customer, such as barcodes, stock or prices, regenerate
 * identical data instead of sharing state. Articles 0 to 4 and customers 0 to 5 are fixed special
 * records. Texts are written in UTF-8 and converted to code page 850 as they enter a row.
 */
#include "tools/demo_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "tools/ean.h"

namespace tools {

using xbase::Date;
using xbase::Value;

// A positive explicit count wins; otherwise there is one customer per hundred articles but at
// least 25, so 10000 articles give 100 and 1000 articles give 25.
int64_t DemoOptions::customer_count() const {
  return customers > 0 ? customers : std::max<int64_t>(25, articles / 100);
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Deterministic randomness: every row draws from its own stream (seed, table, row number).

class Rng {
 public:
  // Seed, stream and row number are each mixed before they are combined, so each row's stream
  // depends on these three values alone. The +1 and +77 keep a zero stream or row out of mix,
  // which maps 0 to 0.
  Rng(uint64_t seed, uint64_t table, uint64_t n) : s_(mix(seed * 0x9E3779B97F4A7C15ull ^ mix(table + 1) ^ mix(n + 77))) {}
  // Advances the state by a fixed odd step and returns the mixed state.
  uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ull;
    return mix(s_);
  }
  // Uniform in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
  // The top 53 bits divided by 2 to the 53rd give a double in [0, 1) whose steps are all exactly
  // representable.
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return uniform() < p; }
  // The array size comes from the template, so only true arrays or braced lists with an explicit
  // type can be passed, not pointers.
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }

 private:
  // An xor-shift and odd-multiply sequence that is invertible on 64 bits, so distinct inputs give
  // distinct outputs.
  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t s_;
};

// Separates the tables' draws; generators add 100, 200 or 1000 to these numbers for further
// streams of the same table.
enum Stream : uint64_t { kArticle = 1, kCustomer, kCustomerPrice, kQuantityPrice, kGroupRule, kGrouping, kCopies };

// snprintf cuts output longer than 255 characters.
std::string fmt(const char* format, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double cents(double v) { return xbase::round_cents(v); }

// ---------------------------------------------------------------------------------------------------
// Word lists (UTF-8 here; rows carry code page 850).

struct Group {
  int number;
  const char* name;
  int vat;  // 1 full, 2 reduced
  // Every group has exactly eight nouns and five variants, because make_article draws indexes 0 to
  // 7 and 0 to 4 without checking.
  const char* nouns[8];
  const char* variants[5];
  // The bounds must be positive, because make_article takes their logarithms.
  double price_lo, price_hi;  // purchase price range
  const char* unit;
};

// Each group number is its position plus one. The generators test numbers 5 and 7 and VAT value 2
// directly.
const Group kGroups[] = {
    {1, "Schreibwaren", 1,
     {"Kugelschreiber", "Bleistift HB", "Füllfederhalter", "Textmarker", "Fineliner", "Radiergummi", "Spitzer",
      "Filzstifte-Set"},
     {"blau", "schwarz", "rot", "grün", "gelb"}, 0.20, 25, "Stück"},
    {2, "Bürobedarf", 1,
     {"Ordner A4", "Heftgerät", "Locher", "Klarsichthüllen", "Briefumschläge DIN lang", "Haftnotizen",
      "Büroklammern", "Ärmelschoner"},
     {"schmal", "breit", "weiß", "grau", "farbig sortiert"}, 0.50, 40, "Stück"},
    {3, "Papier & Blöcke", 1,
     {"Kopierpapier A4 80 g", "Collegeblock A4", "Notizbuch A5", "Karteikarten A6", "Fotopapier glänzend",
      "Zeichenblock A3", "Etiketten 70x36", "Briefpapier"},
     {"kariert", "liniert", "blanko", "recycelt", "weiß"}, 0.80, 30, "Packung"},
    {4, "Druckerzubehör", 1,
     {"Tonerkartusche", "Tintenpatrone", "Trommeleinheit", "Farbband", "Druckkopf", "Resttonerbehälter",
      "Nachfülltinte", "Wartungskit"},
     {"schwarz", "cyan", "magenta", "gelb", "XL"}, 4, 180, "Stück"},
    {5, "Elektronik", 1,
     {"USB-Stick 32 GB", "Maus kabellos", "Tastatur", "Taschenrechner", "Netzteil", "Webcam", "Headset",
      "Externe Festplatte 1 TB"},
     {"schwarz", "silber", "weiß", "kompakt", "Pro"}, 5, 400, "Stück"},
    {6, "Haushalt", 1,
     {"Kaffeebecher", "Geschirrtücher", "Spülmittel", "Müllbeutel 35 l", "Küchenrolle", "Thermoskanne",
      "Brotdose", "Wäscheklammern"},
     {"klein", "groß", "2er-Pack", "blau", "weiß"}, 0.60, 35, "Stück"},
    {7, "Werkzeug", 1,
     {"Schraubendreher-Set", "Cuttermesser", "Zollstock 2 m", "Schrauben 4x40", "Dübel 6 mm", "Kabelbinder",
      "Klebeband", "Wasserwaage"},
     {"Profi", "Standard", "verzinkt", "rot", "schwarz"}, 0.40, 60, "Stück"},
    {8, "Getränke", 1,
     {"Mineralwasser 1,0 l", "Apfelschorle 0,5 l", "Kaffee gemahlen 500 g", "Espressobohnen 1 kg", "Tee Pfefferminz",
      "Açaí-Saft 0,5 l", "Cola 0,33 l", "Café crème 500 g"},
     {"still", "spritzig", "klassisch", "Bio", "6er-Kiste"}, 0.25, 18, "Stück"},
    {9, "Lebensmittel", 2,
     {"Schokolade 100 g", "Butterkekse", "Gummibärchen 200 g", "Málaga-Rosinen 250 g", "Müsliriegel",
      "Zucker 1 kg", "Jalapeño-Chips", "Studentenfutter"},
     {"Vollmilch", "Zartbitter", "Bio", "Familienpackung", "klassisch"}, 0.30, 8, "Stück"},
    {10, "Bücher & Kalender", 2,
     {"Taschenkalender", "Wandkalender", "Duden Rechtschreibung", "Atlas Deutschland", "Wörterbuch Español",
      "Kochbuch Smørrebrød", "Reiseführer Skåne", "Malbuch"},
     {"2025", "Taschenausgabe", "gebunden", "Neuauflage", "Großdruck"}, 2, 30, "Stück"},
};
constexpr int kGroupCount = sizeof kGroups / sizeof kGroups[0];

const char* kBrands[] = {"Kontor", "Hanse", "Nordlicht", "Alpina", "Rheinland", "Elbtal", "Südstern", "Mainau",
                         "Weserland", "Isartal"};
const char* kFirstNames[] = {"Anna",   "Lena",  "Sophie", "Marie", "Jürgen", "Klaus", "Michael", "Thomas",
                             "Stefan", "Andrea", "Sabine", "Petra", "Jörg",   "Björn", "Özlem",  "Lukas",
                             "Jonas",  "Hannah", "Günter", "Renate"};
// Runs parallel to kFirstNames, with one flag per name; the same index selects both.
const bool kFemale[] = {true, true, true, true, false, false, false, false, false, true,
                        true, true, false, false, true, false, false, true, false, true};
const char* kLastNames[] = {"Müller",  "Schmidt", "Schneider", "Fischer", "Weber",   "Meyer",   "Wagner", "Becker",
                            "Schulz",  "Hoffmann", "Schäfer",  "Koch",    "Bauer",   "Richter", "Klein",  "Wolf",
                            "Schröder", "Neumann", "Schwarz",  "Zimmermann", "Braun", "Krüger", "Hofmann", "Hartmann",
                            "Lange",   "Schmitt", "Werner",    "Krause",  "Meier",   "Lehmann"};
// Runs parallel to kLastNames, with ASCII spellings at the same index, for building mail
// addresses.
const char* kMailNames[] = {"mueller", "schmidt", "schneider", "fischer", "weber",  "meyer",   "wagner", "becker",
                            "schulz",  "hoffmann", "schaefer", "koch",    "bauer",  "richter", "klein",  "wolf",
                            "schroeder", "neumann", "schwarz", "zimmermann", "braun", "krueger", "hofmann",
                            "hartmann", "lange",  "schmitt", "werner",    "krause",  "meier",  "lehmann"};
struct City {
  const char* postcode;
  const char* name;
  const char* area;
};
// The area code becomes the prefix of drawn phone and fax numbers.
const City kCities[] = {{"10115", "Berlin", "030"},        {"20095", "Hamburg", "040"},
                        {"80331", "München", "089"},       {"50667", "Köln", "0221"},
                        {"60311", "Frankfurt am Main", "069"}, {"70173", "Stuttgart", "0711"},
                        {"40213", "Düsseldorf", "0211"},   {"04109", "Leipzig", "0341"},
                        {"28195", "Bremen", "0421"},       {"01067", "Dresden", "0351"},
                        {"30159", "Hannover", "0511"},     {"90402", "Nürnberg", "0911"},
                        {"48143", "Münster", "0251"},      {"79098", "Freiburg im Breisgau", "0761"},
                        {"24103", "Kiel", "0431"},         {"99084", "Erfurt", "0361"}};
const char* kStreets[] = {"Hauptstraße",  "Bahnhofstraße", "Gartenweg",  "Schillerstraße", "Goethestraße",
                          "Lindenallee",  "Mühlenweg",     "Am Markt",   "Kirchplatz",     "Friedrichstraße",
                          "Rosenstraße",  "Bergstraße",    "Schulstraße", "Waldweg",       "Industriestraße"};
// The first regular customers carry names with letters beyond the umlauts (é, á, ñ, ç, ø, å and capitals),
// whose case other dBase programs leave alone, so that every installation has them in its keys.
struct FixedCustomer {
  bool company;
  const char* salutation;
  const char* name1;
  const char* mail;
};
// Regular customers 0 to 7 take these in order; the entry overrides the drawn name, salutation and
// company flag and replaces the surname in the mail address.
const FixedCustomer kFixedCustomers[] = {
    {true, "Firma", "Café Müller", "cafe-mueller"},
    {true, "Firma", "Tapas-Bar Señora Peña", "senora-pena"},
    {false, "Frau", "Núñez Sánchez, Ángela", "nunez"},
    {false, "Herr", "Çelik-Émond, François", "celik"},
    {false, "Herr", "Ørsted, Søren", "orsted"},
    {false, "Frau", "Håkansson, Åsa", "hakansson"},
    {true, "Firma", "Ärztehaus am Markt", "aerztehaus"},
    {true, "Firma", "ESPAÑA Import GmbH", "espana-import"},
};

const char* kTrades[] = {"Bäckerei",   "Autohaus",   "Steuerkanzlei", "Praxis Dr.", "Schreinerei",
                         "Blumenhaus", "Elektro",    "Malerbetrieb",  "Reisebüro",  "Apotheke am"};

struct Location {
  int number;
  const char* name;
};
// Each number is its position plus one; stock_rows looks names up at number minus one.
const Location kLocations[] = {{1, "Hauptlager"}, {2, "Laden"}, {3, "Außenlager"}, {4, "Werkstatt"}};

struct PaymentType {
  int number;
  const char* name;
};
const PaymentType kPaymentTypes[] = {{1, "Bar"},         {2, "EC-Karte"},     {3, "Kreditkarte"},
                                     {4, "PayPal"},      {5, "Rechnung"},     {6, "Lieferschein"},
                                     {7, "Überweisung"}, {8, "Gutschein"}};

const char* kSellers[] = {"Sabine Krüger", "Thomas Weber", "Özlem Yilmaz", "Jörg Hartmann", "Lena Schäfer"};

// Code text: three-digit number, hyphen, name padded to 16 characters (20 in all).
std::string code_text(int number, const char* name) {
  // Padding is done in code page 850 so that each umlaut counts as one character. For example,
  // code_text(1, "Hauptlager") gives "001-Hauptlager" followed by six spaces; longer names are cut
  // to 16.
  std::string n = xbase::utf8_to_cp850(name);
  n.resize(16, ' ');
  return xbase::cp850_to_utf8(fmt("%03d-", number) + n);
}

// Unlike code_text, this adds no padding; group 3 gives "003-Papier & Blöcke".
std::string group_text(const Group& g) { return fmt("%03d-%s", g.number, g.name); }

// ---------------------------------------------------------------------------------------------------
// Rows

// Values of one row in field order; texts are given in UTF-8 and stored in code page 850, cut to the
// field's width.
class Row {
 public:
  // Each field starts empty for its type: zero, a zero with width and decimals when there are
  // decimals, an empty date, false, or an empty string. Fields a generator leaves alone stay
  // blank.
  explicit Row(const TableDef& t) : t_(t), v_(t.fields.size()) {
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const FieldDef& f = t.fields[i];
      switch (f.type) {
        case 'N': v_[i] = f.decimals > 0 ? Value::number(0.0, f.width, f.decimals) : Value(int64_t{0}); break;
        case 'D': v_[i] = Value(Date{}); break;
        case 'L': v_[i] = Value(false); break;
        default: v_[i] = Value(std::string()); break;
      }
    }
  }
  // Only C fields are cut to width, counted in code page 850 bytes; text for fields of any other
  // type keeps its full length.
  Row& text(const char* name, std::string_view utf8) {
    int i = index(name);
    std::string s = xbase::utf8_to_cp850(utf8);
    if (t_.fields[i].type == 'C' && static_cast<int>(s.size()) > t_.fields[i].width) s.resize(t_.fields[i].width);
    v_[i] = Value(std::move(s));
    return *this;
  }
  // Fields with decimals are rounded to them; others go to the nearest integer, halves away from
  // zero, so 4.5 becomes 5.
  Row& num(const char* name, double d) {
    int i = index(name);
    const FieldDef& f = t_.fields[i];
    v_[i] = f.decimals > 0 ? Value::number(xbase::round_to(d, f.decimals), f.width, f.decimals)
                           : Value(static_cast<int64_t>(std::llround(d)));
    return *this;
  }
  Row& date(const char* name, Date d) {
    v_[index(name)] = Value(d);
    return *this;
  }
  // The bookkeeping fields 00 to 03.
  Row& made(const char* family, const char* by, Date on, Date changed) {
    // Fields family00 and family01 get the creator and creation date. Fields 02 and 03 are set
    // only for a non-empty changed date, with the same user as the one who changed it.
    std::string f(family);
    text((f + "00").c_str(), by);
    date((f + "01").c_str(), on);
    if (!changed.empty()) {
      text((f + "02").c_str(), by);
      date((f + "03").c_str(), changed);
    }
    return *this;
  }
  const std::vector<Value>& values() const { return v_; }

 private:
  // Fields are mostly set in their order: try the position after the last one first.
  int index(const char* name) {
    // The search wraps around from hint_, so a field set out of order is still found, only after a
    // longer scan.
    size_t n = t_.fields.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (hint_ + k) % n;
      if (t_.fields[i].name == name) {
        hint_ = i + 1;
        return static_cast<int>(i);
      }
    }
    // An unknown name stops the program instead of returning an index that does not exist.
    std::fprintf(stderr, "demo data: table %s has no field %s\n", t_.name, name);
    std::abort();  // a programming error in this generator, never caused by input
  }
  const TableDef& t_;
  std::vector<Value> v_;
  size_t hint_ = 0;
};

// Everything about article n that several tables need.
struct Article {
  int64_t id = 0;
  std::string code, name, name2, group;
  const Group* g = nullptr;
  int vat = 1;
  // ek comes from the group's purchase price range; vk1 is derived from a rounded gross price, and
  // vk2 and vk3 are 95 and 90 percent of vk1.
  double ek = 0, vk1 = 0, vk2 = 0, vk3 = 0;
  int price_unit = 1;
  bool serial = false;
  bool no_stock = false;
  bool format = false;
  std::string unit = "Stück";
  int which_ek = 1;
  Date created, changed;
  struct Stock {
    int location;
    double quantity;
  };
  std::vector<Stock> stock;
  double stock_total = 0;
  bool has_ean = true;
  int pack = 0;  // pack size of a second barcode; 0 = none
  bool upc = false;
};

// Special articles without a group use this one; its empty word lists and zero prices are never
// drawn from, because special articles return before those draws.
const Group kSpecialGroup = {999, "Sonstiges", 1, {}, {}, 0, 0, "Stück"};

// Everything comes from the stream for (seed, article, n), so calling this twice with the same n
// gives the same article, with id kFirstArticleId + n.
Article make_article(const DemoOptions& o, int64_t n) {
  Article a;
  a.id = kFirstArticleId + n;
  Rng r(o.seed, kArticle, static_cast<uint64_t>(n));
  // created lies 30 to 1500 days before today; half the articles also get a changed date 1 to 29
  // days after it. These two draws run for special articles too.
  a.created = o.today - static_cast<int>(r.range(30, 1500));
  a.changed = r.chance(0.5) ? a.created + static_cast<int>(r.range(1, 29)) : Date{};
  if (n < 5) {
    // The articles the register looks for by code: the miscellaneous article of the online lookup, the
    // two press articles of the press barcodes, a format article and a service.
    static const struct {
      const char* code;
      const char* name;
      const char* name2;
      int group;  // index into kGroups, -1 = special group
      int vat;
      double vk;
    } kSpecial[] = {{"div", "Diverse", "Artikel ohne Stammdaten", -1, 1, 0},
                    {"son7", "Bücher/Zeitschriften 7%", "Presse ermäßigt", 9, 2, 0},
                    {"son19", "Zeitschriften 19%", "Presse voll", -1, 1, 0},
                    {"foto", "Fotodruck nach Maß", "Preis je Fläche", -1, 1, 0},
                    {"porto", "Versandkosten", "Paketversand Inland", -1, 1, 4.20}};
    const auto& s = kSpecial[n];
    a.g = s.group < 0 ? &kSpecialGroup : &kGroups[s.group];
    a.code = s.code;
    a.name = s.name;
    a.name2 = s.name2;
    a.group = group_text(*a.g);
    a.vat = s.vat;
    a.vk1 = a.vk2 = a.vk3 = s.vk;
    // Special articles carry no stock and get no barcode row.
    a.no_stock = true;
    a.has_ean = false;
    // Article 3, foto, is the format article and gets 29.90 in place of its zero price.
    a.format = n == 3;
    if (a.format) a.vk1 = a.vk2 = a.vk3 = 29.90;
    return a;
  }
  // The order of the draws below fixes every later value, so adding or moving a draw changes all
  // generated data for a given seed.
  a.g = &kGroups[r.range(0, kGroupCount - 1)];
  a.vat = a.g->vat;
  a.group = group_text(*a.g);
  // Group 3 and id 1234 give "003-0001234".
  a.code = fmt("%03d-%07lld", a.g->number, static_cast<long long>(a.id));
  const char* brand = r.pick(kBrands);
  a.name = std::string(a.g->nouns[r.range(0, 7)]) + " " + a.g->variants[r.range(0, 4)];
  a.name2 = std::string(brand) + fmt(" Modell %04lld", static_cast<long long>(r.range(100, 9999)));
  // Purchase prices spread logarithmically over the group's range.
  double lo = std::log(a.g->price_lo), hi = std::log(a.g->price_hi);
  a.ek = cents(std::exp(lo + (hi - lo) * r.uniform()));
  a.which_ek = static_cast<int>(r.range(1, 3));
  double markup = 1.35 + 0.8 * r.uniform();
  // A gross price ending in ,99 or ,49 as shops set them, then back to the net price.
  double rate = a.vat == 2 ? 1.07 : 1.19;
  // For ek 10.00, markup 1.5 and full VAT: 10 × 1.5 × 1.19 = 17.85 gives 17 + 0.99 = 17.99 gross,
  // so vk1 = 17.99 / 1.19 = 15.12, vk2 = 14.36 and vk3 = 13.61.
  double gross = std::floor(a.ek * markup * rate) + (r.chance(0.7) ? 0.99 : 0.49);
  a.vk1 = cents(gross / rate);
  a.vk2 = cents(a.vk1 * 0.95);
  a.vk3 = cents(a.vk1 * 0.90);
  if (a.g->number == 7 && r.chance(0.2)) a.price_unit = 100;  // screws and plugs priced per hundred
  a.unit = a.g->unit;
  // Only group 5 can have serial numbers, and then only 15 percent of its articles.
  a.serial = a.g->number == 5 && r.chance(0.15);
  a.no_stock = r.chance(0.01);
  if (!a.no_stock) {
    // Location 1 always holds stock, location 2 half the time and location 3 one time in ten;
    // stock_total is the sum of all quantities.
    a.stock.push_back({1, static_cast<double>(r.range(0, 250))});
    if (r.chance(0.5)) a.stock.push_back({2, static_cast<double>(r.range(0, 40))});
    if (r.chance(0.1)) a.stock.push_back({3, static_cast<double>(r.range(0, 500))});
    for (const auto& s : a.stock) a.stock_total += s.quantity;
  }
  // One article in ten gets a second barcode for packs of 6, 10, 12 or 24.
  a.pack = r.chance(0.1) ? static_cast<int>(r.pick<int, 4>({6, 10, 12, 24})) : 0;
  // Articles 7, 57, 107 and so on also get a UPC-A code.
  a.upc = n % 50 == 7;
  return a;
}

// Barcodes from the German number range (prefixes 400 to 440). Single units: "4" + 0..2 + a four-digit
// company + the six-digit item, unique up to three million article ids; packs: the same behind "43".
std::string main_ean(int64_t id, int group) {
  // For id 123456 in group 3, the company is 1000 + (291 + 45) % 9000 = 1336 and the leading digit
  // is 0. ean13_complete is therefore given "401336123456".
  int company = 1000 + static_cast<int>((group * 97 + (id % 1000) / 10) % 9000);
  return ean13_complete(fmt("4%d%04d%06lld", static_cast<int>((id / 1000000) % 3), company,
                            static_cast<long long>(id % 1000000)));
}
// Uses the same company as main_ean behind "43", so the example above gives "431336123456".
std::string pack_ean(int64_t id, int group) {
  int company = 1000 + static_cast<int>((group * 97 + (id % 1000) / 10) % 9000);
  return ean13_complete(fmt("43%04d%06lld", company, static_cast<long long>(id % 1000000)));
}
// A UPC-A code as the 13-digit form with a leading zero.
std::string upc_ean(int64_t id) { return ean13_complete(fmt("007%09lld", static_cast<long long>(id % 1000000000))); }

// For id 42: serial_number(42, 2) is "SN0000004202" and serial_code(42, 2) is "90000042002".
std::string serial_number(int64_t id, int k) { return fmt("SN%08lld%02d", static_cast<long long>(id), k); }
std::string serial_code(int64_t id, int k) { return fmt("9%07lld%03d", static_cast<long long>(id % 10000000), k); }
// Each serial article gets this many items; serial_items marks the last one as sold.
constexpr int kItemsPerSerialArticle = 3;

struct Customer {
  int64_t number = 0;
  bool company = false;
  bool special = false;
  std::string salutation, name1, name2, street, country, postcode, city, pobox, pobox_postcode, contact, phone,
      mail, fax, kind, payment, notes, delivery_name, delivery_street, delivery_city, alt;
  double discount = 0;
  bool blocked = false;
  Date created, changed;
};

// Customers 0 to 5 are fixed internal records with set numbers; from n = 6 on, the number is
// kFirstCustomer + n - 6. Created, changed, city, street and country are drawn before the special
// case, so the internal records carry an address too.
Customer make_customer(const DemoOptions& o, int64_t n) {
  Customer c;
  Rng r(o.seed, kCustomer, static_cast<uint64_t>(n));
  c.created = o.today - static_cast<int>(r.range(100, 3000));
  c.changed = r.chance(0.3) ? c.created + static_cast<int>(r.range(1, 90)) : Date{};
  const City& city = r.pick(kCities);
  c.postcode = city.postcode;
  c.city = city.name;
  c.street = std::string(r.pick(kStreets)) + " " + std::to_string(r.range(1, 120));
  c.country = r.chance(0.7) ? "D" : "";
  if (n < 6) {
    static const struct {
      int64_t number;
      const char* name1;
      const char* name2;
      const char* alt;
    } kSpecial[] = {{kCashCustomer, "Barverkauf", "", "BAR"},
                    {9000001, "Preisstufe 1", "Endkunden", "PS1"},
                    {9000002, "Preisstufe 2", "Wiederverkäufer", "PS2"},
                    {9000003, "Preisstufe 3", "Großabnehmer", "PS3"},
                    {5000001, "Filiale Nord", "Muster Bürowelt GmbH", "F01  50001"},
                    {5000002, "Filiale Süd", "Muster Bürowelt GmbH", "F02  50002"}};
    c.number = kSpecial[n].number;
    c.name1 = kSpecial[n].name1;
    c.name2 = kSpecial[n].name2;
    c.alt = kSpecial[n].alt;
    c.special = true;
    c.company = true;
    c.salutation = "Firma";
    c.kind = "Intern";
    return c;
  }
  c.number = kFirstCustomer + (n - 6);
  size_t last = r.range(0, std::size(kLastNames) - 1);
  size_t first = r.range(0, std::size(kFirstNames) - 1);
  // Regular ranks 0 to 7 take their fixed entry, and later ranks take none.
  const FixedCustomer* fixed = n - 6 < static_cast<int64_t>(std::size(kFixedCustomers)) ? &kFixedCustomers[n - 6] : nullptr;
  // The draw is made even when a fixed entry overrides it, so the draws after it follow the same
  // sequence either way.
  c.company = r.chance(0.3);
  if (fixed) c.company = fixed->company;
  const char* domain = c.company ? "example.com" : "example.de";
  if (c.company) {
    c.salutation = "Firma";
    const char* trade = r.pick(kTrades);
    c.name1 = std::string(trade) + " " + kLastNames[last];
    if (r.chance(0.3)) c.name1 += " GmbH";
    if (fixed) c.name1 = fixed->name1;
    // The contact person and the "z. Hd." line share the surname three places on from the
    // company's.
    c.name2 = r.chance(0.5) ? std::string("z. Hd. ") + (kFemale[first] ? "Frau " : "Herrn ") + kLastNames[(last + 3) % std::size(kLastNames)] : "";
    c.contact = std::string(kFirstNames[first]) + " " + kLastNames[(last + 3) % std::size(kLastNames)];
    c.kind = "Gewerbe";
    c.fax = std::string(city.area) + " " + std::to_string(r.range(100000, 9999999));
    c.discount = r.pick<double, 4>({0, 2, 3, 5});
    // The text matches payment type 5 of kPaymentTypes as code_text builds it.
    if (r.chance(0.4)) c.payment = code_text(5, "Rechnung");
    if (r.chance(0.1)) c.alt = fmt("K%02lld", static_cast<long long>(r.range(1, 12)));  // cost centre
    if (r.chance(0.05)) {
      c.pobox = fmt("%02lld %02lld %02lld", static_cast<long long>(r.range(10, 99)),
                    static_cast<long long>(r.range(10, 99)), static_cast<long long>(r.range(10, 99)));
      // Uses the first three digits of the city's postcode plus two drawn digits.
      c.pobox_postcode = std::string(city.postcode).substr(0, 3) + fmt("%02lld", static_cast<long long>(r.range(0, 99)));
    }
    if (r.chance(0.15)) {
      c.delivery_name = "Lager " + c.name1;
      c.delivery_street = std::string(r.pick(kStreets)) + " " + std::to_string(r.range(1, 120));
      c.delivery_city = std::string(city.postcode) + " " + city.name;
    }
  } else {
    c.salutation = kFemale[first] ? "Frau" : "Herr";
    c.name1 = std::string(kLastNames[last]) + ", " + kFirstNames[first];
    if (fixed) {
      c.salutation = fixed->salutation;
      c.name1 = fixed->name1;
    }
    c.kind = "Privat";
    if (r.chance(0.05)) c.payment = code_text(4, "PayPal");
  }
  c.phone = std::string(city.area) + " " + std::to_string(r.range(100000, 9999999));
  c.mail = std::string(fixed ? fixed->mail : kMailNames[last]) + std::to_string(c.number % 1000) + "@" + domain;
  // Only regular customers reach this line, so only their numbers divisible by 37 are blocked.
  c.blocked = c.number % 37 == 0;
  if (r.chance(0.2)) {
    // The notes are several lines joined by CR LF.
    c.notes = "Kunde seit " + xbase::date_to_dmy4(c.created) +
              "\r\nBesuch nur nach Absprache\r\nLieferung an die Hintertür\r\nRechnung per E-Mail\r\n"
              "Stammkunde";
  }
  return c;
}

// A regular customer by rank (0 = the first regular customer).
int64_t regular_customer_number(int64_t rank) { return kFirstCustomer + rank; }

// ---------------------------------------------------------------------------------------------------
// Tables

bool articles(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  // Rebuilds each article from its own stream, so this generator shares no state with the others.
  for (int64_t n = 0; n < o.articles; ++n) {
    Article a = make_article(o, n);
    Row row(t);
    row.made("LA", "ADMIN", a.created, a.changed)
        .num("LA04", static_cast<double>(a.id))
        .text("LA05", a.code)
        .text("LA06", a.name)
        .text("LA07", a.name2)
        .text("LA09", a.group);
    // Only the format article gets values in LA12 to LA15.
    if (a.format) row.text("LA12", "5.00").text("LA13", "100").text("LA14", "100").text("LA15", "cm");
    // LA23 and LA24 are 97 and 102 percent of ek; LA43 is 1 for articles without stock.
    row.num("LA16", a.stock_total)
        .num("LA20", a.price_unit)
        .text("LA21", a.unit)
        .num("LA22", a.ek)
        .num("LA23", cents(a.ek * 0.97))
        .num("LA24", cents(a.ek * 1.02))
        .num("LA25", a.which_ek)
        .num("LA26", a.vat)
        .text("LA27", a.serial ? "S" : "")
        .num("LA33", a.vk1)
        .num("LA34", a.format ? 29.90 : 0)
        .num("LA36", a.vk2)
        .num("LA39", a.vk3)
        .num("LA43", a.no_stock ? 1 : 0);
    // A false result from emit stops the generator, which then returns false to generate_rows.
    if (!emit(row.values())) return false;
  }
  return true;
}

bool barcodes(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (int64_t n = 0; n < o.articles; ++n) {
    Article a = make_article(o, n);
    if (!a.has_ean) continue;
    // Uses its own stream, kArticle + 100, because reusing kArticle would repeat the article's own
    // draws.
    Rng r(o.seed, kArticle + 100, static_cast<uint64_t>(n));
    Row row(t);
    // Scans count once; a fifth of the rows leave the quantity at 0, which also counts as 1.
    row.made("BC", "ADMIN", a.created, Date{}).num("BC04", static_cast<double>(a.id)).text("BC05", main_ean(a.id, a.g->number))
        .num("BC06", r.chance(0.2) ? 0 : 1);
    if (!emit(row.values())) return false;
    if (a.pack > 0) {
      Row pack(t);
      pack.made("BC", "ADMIN", a.created, Date{}).num("BC04", static_cast<double>(a.id)).text("BC05", pack_ean(a.id, a.g->number))
          .num("BC06", a.pack);
      if (!emit(pack.values())) return false;
    }
    if (a.upc) {
      Row upc(t);
      upc.made("BC", "ADMIN", a.created, Date{}).num("BC04", static_cast<double>(a.id)).text("BC05", upc_ean(a.id)).num("BC06", 1);
      if (!emit(upc.values())) return false;
    }
  }
  // After all the articles comes one extra row that pairs kOrphanArticleId with a fixed code.
  Row orphan(t);
  orphan.made("BC", "ADMIN", o.today - 400, Date{})
      .num("BC04", static_cast<double>(kOrphanArticleId))
      .text("BC05", ean13_complete("400999999999"))
      .num("BC06", 1);
  return emit(orphan.values());
}

bool serial_codes(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (int64_t n = 0; n < o.articles; ++n) {
    Article a = make_article(o, n);
    if (!a.serial) continue;
    for (int k = 1; k <= kItemsPerSerialArticle; ++k) {
      Row row(t);
      // Code and number are built from the same id and item number, so each code matches one
      // serial number.
      row.text("BN00", serial_code(a.id, k)).num("BN01", static_cast<double>(a.id)).text("BN02", serial_number(a.id, k));
      if (!emit(row.values())) return false;
    }
  }
  return true;
}

// Items 1 and 2 stay at the main location; only item 2 gets a price in LS12, at 105 percent of ek.
bool serial_items(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (int64_t n = 0; n < o.articles; ++n) {
    Article a = make_article(o, n);
    if (!a.serial) continue;
    for (int k = 1; k <= kItemsPerSerialArticle; ++k) {
      Row row(t);
      row.made("LS", "ADMIN", a.created, Date{}).num("LS04", static_cast<double>(a.id)).text("LS06", serial_number(a.id, k))
          .num("LS12", k == 2 ? cents(a.ek * 1.05) : 0);
      if (k == kItemsPerSerialArticle) {
        // The last item of each article is sold.
        row.date("LS14", o.today - 20)
            .num("LS15", static_cast<double>(regular_customer_number(n % std::max<int64_t>(1, o.customer_count() - 6))))
            .num("LS16", a.vk1)
            .text("LS17", a.group);
      } else {
        row.text("LS18", code_text(1, "Hauptlager"));
      }
      if (!emit(row.values())) return false;
    }
  }
  return true;
}

bool supplier_numbers(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  static const char* kPrefixes[] = {"BT-", "KV", "PAP/", "EL-", "HW"};
  // Starts at 5 so that the special articles get no supplier numbers.
  for (int64_t n = 5; n < o.articles; ++n) {
    Article a = make_article(o, n);
    Rng r(o.seed, kArticle + 200, static_cast<uint64_t>(n));
    int suppliers = r.chance(0.2) ? 2 : 1;
    for (int s = 0; s < suppliers; ++s) {
      // Group 4 gives supplier 4 and, for a second supplier, (4 + 3) % 5 = 2, so the numbers are
      // 70005 and 70003 with prefixes "EL-" and "PAP/".
      int supplier = static_cast<int>((a.g->number + s * 3) % 5);
      Row row(t);
      row.made("LL", "ADMIN", a.created, Date{})
          .num("LL04", static_cast<double>(a.id))
          .num("LL05", 70001 + supplier)
          .text("LL06", std::string(kPrefixes[supplier]) + std::to_string(a.id * 7 + 13 * (s + 1)));
      if (!emit(row.values())) return false;
    }
  }
  return true;
}

bool stock_rows(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (int64_t n = 0; n < o.articles; ++n) {
    Article a = make_article(o, n);
    // Writes one row per stock entry; articles without stock produce none.
    for (const auto& s : a.stock) {
      Row row(t);
      row.made("LM", "ADMIN", a.created, a.changed)
          .num("LM04", static_cast<double>(a.id))
          .num("LM05", s.location)
          .text("LM06", kLocations[s.location - 1].name)
          .num("LM08", s.quantity);
      if (!emit(row.values())) return false;
    }
  }
  return true;
}

bool customers(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  // The count includes the six internal records ahead of the regular customers.
  for (int64_t n = 0; n < o.customer_count(); ++n) {
    Customer c = make_customer(o, n);
    Row row(t);
    row.made("KS", "ADMIN", c.created, c.changed)
        .num("KS04", static_cast<double>(c.number))
        .text("KS05", c.alt)
        .text("KS06", c.salutation)
        .text("KS07", c.name1)
        .text("KS08", c.name2)
        .text("KS09", c.street)
        .text("KS10", c.country)
        .text("KS11", c.postcode)
        .text("KS12", c.city)
        .text("KS14", c.pobox)
        .text("KS15", c.pobox_postcode)
        .text("KS16", c.contact)
        .text("KS17", c.phone)
        .text("KS18", c.mail)
        .text("KS19", c.fax)
        .text("KS20", c.kind)
        .text("KS21", c.payment)
        .text("KS22", c.delivery_name)
        .text("KS23", c.delivery_street)
        .text("KS24", c.delivery_city)
        .num("KS28", c.discount)
        .text("KS30", c.blocked ? "S" : "")
        .text("KS35", c.notes);
    if (!emit(row.values())) return false;
  }
  return true;
}

// Subtracts the six internal records and never goes below zero.
int64_t regular_customers(const DemoOptions& o) { return std::max<int64_t>(0, o.customer_count() - 6); }

bool customer_prices(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  auto price_row = [&](Rng& r, int64_t customer, const Article& a) {
    Row row(t);
    row.made("KP", "ADMIN", a.created, Date{}).num("KP04", static_cast<double>(customer)).num("KP05", static_cast<double>(a.id));
    // Of the customer prices, 85 percent get 80 to 95 percent of vk1, and 30 percent get a value
    // at 95 percent of ek in KP10.
    row.num("KP07", r.chance(0.85) ? cents(a.vk1 * (0.8 + 0.15 * r.uniform())) : 0);
    row.num("KP10", r.chance(0.3) ? cents(a.ek * 0.95) : 0);
    // A single draw splits the validity dates: 20 percent around today, 10 percent expired, 5
    // percent not yet valid, and the rest with no dates.
    double v = r.uniform();
    if (v < 0.2) {  // valid around today
      row.date("KP11", o.today - static_cast<int>(r.range(1, 60))).date("KP12", o.today + static_cast<int>(r.range(1, 90)));
    } else if (v < 0.3) {  // expired
      row.date("KP11", o.today - 400).date("KP12", o.today - static_cast<int>(r.range(1, 100)));
    } else if (v < 0.35) {  // not yet valid
      row.date("KP11", o.today + static_cast<int>(r.range(1, 30)));
    }
    return emit(row.values());
  };
  // Prices for all customers (-1) on a few articles.
  for (int64_t n = 5; n < o.articles; ++n) {
    Rng r(o.seed, kCustomerPrice, static_cast<uint64_t>(n));
    if (!r.chance(0.03)) continue;
    if (!price_row(r, -1, make_article(o, n))) return false;
  }
  // Each fifth regular customer has prices for three articles; price level 2 for ten articles.
  int64_t regular = regular_customers(o);
  for (int64_t m = -1; m < regular; ++m) {
    // m = -1 stands for price level 2 (9000002), which gets ten articles. m + 1 keeps the row
    // number non-negative for the stream.
    Rng r(o.seed, kCustomerPrice + 1000, static_cast<uint64_t>(m + 1));
    bool level = m < 0;
    if (!level && m % 5 != 0) continue;
    int64_t customer = level ? 9000002 : regular_customer_number(m);
    // Articles are drawn from 5 upward to skip the special ones; with exactly five articles no
    // rows come out.
    for (int k = 0; k < (level ? 10 : 3) && o.articles > 5; ++k) {
      int64_t n = r.range(5, o.articles - 1);
      if (!price_row(r, customer, make_article(o, n))) return false;
    }
  }
  return true;
}

bool quantity_prices(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  auto tiers = [&](Rng& r, int64_t customer, const Article& a) {
    Row row(t);
    row.made("SP", "ADMIN", a.created, Date{}).num("SP04", static_cast<double>(customer));
    static const char* kQty[] = {"SP05", "SP07", "SP09", "SP11", "SP13", "SP15"};
    static const char* kPrice[] = {"SP06", "SP08", "SP10", "SP12", "SP14", "SP16"};
    static const double kThreshold[] = {5, 10, 25, 50, 100, 250};
    // Writes 2 to 6 tiers at 5, 10, 25 and up. Each tier's price is three points lower, so vk1
    // 10.00 gives 9.70, 9.40, 9.10 and so on.
    int count = static_cast<int>(r.range(2, 6));
    for (int k = 0; k < count; ++k) {
      row.num(kQty[k], kThreshold[k]).num(kPrice[k], cents(a.vk1 * (0.97 - 0.03 * k)));
    }
    row.num("SP17", static_cast<double>(a.id));
    return emit(row.values());
  };
  for (int64_t n = 5; n < o.articles; ++n) {
    Rng r(o.seed, kQuantityPrice, static_cast<uint64_t>(n));
    if (!r.chance(0.03)) continue;
    if (!tiers(r, -1, make_article(o, n))) return false;
  }
  int64_t regular = regular_customers(o);
  // Every tenth regular customer gets one tiered row; the break skips the loop when there are only
  // special articles.
  for (int64_t m = 0; m < regular; m += 10) {
    Rng r(o.seed, kQuantityPrice + 1000, static_cast<uint64_t>(m));
    if (o.articles <= 5) break;
    if (!tiers(r, regular_customer_number(m), make_article(o, r.range(5, o.articles - 1)))) return false;
  }
  return true;
}

bool group_rules(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  int64_t regular = regular_customers(o);
  for (int64_t m = 0; m < regular; ++m) {
    Rng r(o.seed, kGroupRule, static_cast<uint64_t>(m));
    // One regular customer in five gets two rows: -3 for all groups, then 10 or -5 for one drawn
    // group.
    if (!r.chance(0.2)) continue;
    int64_t customer = regular_customer_number(m);
    Row all(t);
    all.made("KW", "ADMIN", o.today - 200, Date{}).num("KW04", static_cast<double>(customer))
        .text("KW05", "000-Alle Warengruppen").num("KW06", -3);
    if (!emit(all.values())) return false;
    const Group& g = r.pick(kGroups);
    Row one(t);
    one.made("KW", "ADMIN", o.today - 200, Date{}).num("KW04", static_cast<double>(customer)).text("KW05", group_text(g))
        .num("KW06", r.chance(0.5) ? 10 : -5);
    if (!emit(one.values())) return false;
  }
  return true;
}

bool groupings(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  int64_t regular = regular_customers(o);
  for (int64_t m = 0; m < regular; ++m) {
    Rng r(o.seed, kGrouping, static_cast<uint64_t>(m));
    if (!r.chance(0.1)) continue;
    // Most share the prices of a price level; some those of another customer that leads their group.
    int64_t parent = m > 0 && r.chance(0.3) ? regular_customer_number(0) : 9000001 + r.range(0, 2);
    Row row(t);
    row.made("GR", "ADMIN", o.today - 300, Date{}).num("GR04", static_cast<double>(regular_customer_number(m))).num("GR05", static_cast<double>(parent));
    if (!emit(row.values())) return false;
  }
  return true;
}

bool copies(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  Row fallback(t);
  // A row with customer 0 comes first, then one row for every seventh regular customer.
  fallback.made("DK", "ADMIN", o.today - 500, Date{}).num("DK04", 0).num("DK09", 1).num("DK10", 1);
  if (!emit(fallback.values())) return false;
  int64_t regular = regular_customers(o);
  for (int64_t m = 0; m < regular; m += 7) {
    Rng r(o.seed, kCopies, static_cast<uint64_t>(m));
    Row row(t);
    row.made("DK", "ADMIN", o.today - 500, Date{}).num("DK04", static_cast<double>(regular_customer_number(m)))
        .num("DK09", static_cast<double>(r.range(1, 3))).num("DK10", static_cast<double>(r.range(1, 2)));
    if (!emit(row.values())) return false;
  }
  return true;
}

bool payment_types(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (const auto& p : kPaymentTypes) {
    Row row(t);
    row.made("ZA", "ADMIN", o.today - 900, Date{}).num("ZA04", p.number).text("ZA05", p.name);
    if (!emit(row.values())) return false;
  }
  return true;
}

bool locations(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  for (const auto& l : kLocations) {
    Row row(t);
    row.made("LU", "ADMIN", o.today - 900, Date{}).num("LU04", l.number).text("LU05", l.name);
    if (!emit(row.values())) return false;
  }
  return true;
}

bool sellers(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  int k = 0;
  for (const char* name : kSellers) {
    ++k;
    // Seller 1 gets kLocations[1], "002-Laden" padded to 20 characters, seller 2 gets
    // "001-Hauptlager", and so on alternately.
    const Location& l = kLocations[k % 2];  // Laden or Hauptlager
    Row row(t);
    row.made("US", "ADMIN", o.today - 700, Date{}).num("US04", k).text("US06", name).text("US14", code_text(l.number, l.name));
    if (!emit(row.values())) return false;
  }
  return true;
}

bool company(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  Row row(t);
  row.made("MD", "ADMIN", o.today - 1000, Date{})
      .text("MD04", "Muster Bürowelt GmbH")
      .text("MD05", "Papier - Technik - Service")
      .text("MD06", "Hauptstraße 12")
      .text("MD07", "12345 Musterstadt")
      .text("MD08", "01234 56789-0")
      .text("MD09", "01234 56789-99")
      .text("MD11", "DE123456789")
      .text("MD13", "12/345/67890");
  return emit(row.values());
}

bool forms(const TableDef& t, const DemoOptions& o, const RowFn& emit) {
  struct Form {
    int number;
    const char* name;
    int margin;
    const char* header;
    const char* condensed;
    const char* line;
    const char* footer;
    const char* subline;
  };
  // The line expressions and the & placeholders are stored as plain text and converted to code
  // page 850 like any other text.
  static const Form kForms[] = {
      {39, "Kassenbon A4", 5,
       "Muster Bürowelt GmbH - Hauptstraße 12 - 12345 Musterstadt\r\n\r\n&R_ANRE\r\n&R_NAME1\r\n&R_NAME2\r\n"
       "&R_STRASSE\r\n&R_PLZ &R_ORT\r\n\r\n                                                        Seite ###\r\n"
       "K A S S E N B O N      Kunde &R_KDNR\r\n\r\n"
       "Pos Artikel      Bezeichnung                    Menge Rab    E-Preis    G-Preis\r\n",
       "",
       "POS+\" \"+LEFT(NUM,12)+\" \"+LEFT(TXT,30)+\" \"+STR(ANZ,5)+\" \"+RAB+\" \"+"
       "TRANSFORM(EVP,'@E 999,999.99')+\" \"+TRANSFORM(GVP,'@E 999,999.99')",
       "\r\nZahlbar sofort ohne Abzug.\r\nVielen Dank für Ihren Einkauf!\r\n&R_MEMO1\r\n",
       "SPACE(17)+LEFT(TXT,30)"},
      {40, "Lieferschein", 5, "", "", "", "\r\nWare vollständig erhalten:\r\n\r\n\r\n______________________________\r\nUnterschrift\r\n", ""},
      {42, "Kassenbuch", 0,
       "&B_NAME  Kassenbuch                     Seite &PNR\r\n"
       "Nr. Einnahme   Ausgabe        Bestand Datum    MwSt Text\r\n",
       "",
       "STR(SATZ->num,3)+\" \"+SATZ->ein+\" \"+SATZ->aus+\" \"+TRANSFORM(SATZ->eur,'@E 999,999.99')+\" \"+"
       "DTOC(SATZ->tag)+\" \"+STR(SATZ->mst,3)+\"  \"+SATZ->inf",
       "\r\nEinnahmen &SUM1   Ausgaben &SUM2\r\nAnfangsbestand &SUM3   Endbestand &SUM4\r\n"
       "Summe &SUM5 = &SUM6\r\n",
       ""},
      {43, "Gutscheine", 0,
       "&B_NAME  Gutscheinliste                 Seite &PNR\r\n"
       "Nummer  Datum    Angelegt von              Wert       Rest    Eingelöst\r\n",
       "",
       "STR(SATZ->idnr,7)+\" \"+SATZ->date+\" \"+SATZ->info+TRANSFORM(SATZ->eur1,'@E 999,999.99')+"
       "TRANSFORM(SATZ->eur2,'@E 999,999.99')+TRANSFORM(SATZ->eur3,'@E 999,999.99')",
       "\r\nStand &TD\r\n", ""},
      {45, "Kassenjournal", 0,
       "&B_NAME  Kassenjournal                  Seite &PNR\r\n"
       // 117 characters: the 8-point grid of an A4 page holds 122, the list is drawn from the fourth.
       "Beleg   Datum    Zeit     Art        Text                       Bar     Karte"
       "  Auszahl.  Sonstige Gutschein   Bestand\r\n",
       "C",
       "STR(SATZ->idnr,7)+' '+SATZ->date+' '+SATZ->time+' '+LEFT(SATZ->type,10)+' '+LEFT(SATZ->info,20)+"
       "STR(SATZ->eur1,10,2)+STR(SATZ->eur2,10,2)+STR(SATZ->eur3,10,2)+STR(SATZ->eur4,10,2)+"
       "STR(SATZ->eur5,10,2)+TRANSFORM(SATZ->best,'@E 999,999.99')",
       "\r\nStand &TD\r\n", ""},
  };
  for (const auto& f : kForms) {
    Row row(t);
    row.made("FM", "ADMIN", o.today - 800, Date{})
        .num("FM04", f.number)
        .text("FM05", f.name)
        .num("FM08", f.margin)
        .text("FM10", f.header)
        .text("FM12", f.condensed)
        .text("FM13", f.line)
        .text("FM14", f.footer)
        .text("FM15", f.subline);
    if (!emit(row.values())) return false;
  }
  return true;
}

}  // namespace

// Raises the article count to at least five so that the special articles always exist and draws
// such as range(5, articles - 1) have a valid range. A table name not listed yields no rows and
// returns true.
bool generate_rows(const TableDef& table, const DemoOptions& options, const RowFn& row) {
  DemoOptions o = options;
  o.articles = std::max<int64_t>(o.articles, 5);
  std::string name = table.name;
  if (name == "LA1000") return articles(table, o, row);
  if (name == "BC1000") return barcodes(table, o, row);
  if (name == "BN1000") return serial_codes(table, o, row);
  if (name == "LS1000") return serial_items(table, o, row);
  if (name == "LL1000") return supplier_numbers(table, o, row);
  if (name == "LM1000") return stock_rows(table, o, row);
  if (name == "KS1000") return customers(table, o, row);
  if (name == "KP1000") return customer_prices(table, o, row);
  if (name == "SP1000") return quantity_prices(table, o, row);
  if (name == "KW1000") return group_rules(table, o, row);
  if (name == "GR1000") return groupings(table, o, row);
  if (name == "DK1000") return copies(table, o, row);
  if (name == "ZA1000") return payment_types(table, o, row);
  if (name == "LU1000") return locations(table, o, row);
  if (name == "US1000") return sellers(table, o, row);
  if (name == "MD1000") return company(table, o, row);
  if (name == "FM1000") return forms(table, o, row);
  return true;  // AN1000: no rows
}

}  // namespace tools
