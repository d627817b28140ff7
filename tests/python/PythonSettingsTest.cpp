// The Python settings record, the detection of installed Python libraries and the settings page.
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "host/settingsui/SettingsDialog.h"
#include "python/ActiveEnvironmentControl.h"
#include "python/PythonSettings.h"
#include "python/PythonSettingsWidget.h"
#include "tests/python/PythonTestSupport.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{
	using namespace Kestrion;
	using Kestrion::Test::ScopedEnv;
	using Kestrion::Test::TempFolder;

	/// Settings in a folder of the test's own.
	struct SettingsFolder
	{
		// Members are built in the order they are declared, so the folder must come before env,
		// which takes its path. Destruction runs the other way round: env goes first, while the
		// folder object still exists.
		TempFolder folder;
		ScopedEnv env{"KESTRION_SETTINGS_DIR", folder.path()};
	};

	TEST(PythonSettings, DefaultConfiguration)
	{
		SettingsFolder here;
		EXPECT_EQ(GlobalSettings::settingsName<PythonSettings>(), "Kestrion::PythonSettings");
		Properties block;
		PythonSettings().configuration(&block);
		EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"consoleType", "consoleStartupCommands", "startupScript", "dontModifySysPath", "activeEnvironment", "environments", "lastInitializationCrashed", "startupScriptTimeLimit"}));
		int limit = -1;
		EXPECT_TRUE(block.param("startupScriptTimeLimit", limit));
		EXPECT_EQ(limit, 60);
		EXPECT_EQ(block.paramAttribute("startupScriptTimeLimit", "suffix"), std::optional<std::string>(" s"));
		EXPECT_EQ(block.attribute("label"), std::optional<std::string>("Python"));
		EXPECT_EQ(int(block.paramType("consoleType")), 8);
		EXPECT_EQ(int(block.paramType("startupScript")), 10);
		EXPECT_EQ(int(block.paramType("activeEnvironment")), 0);
		// Both start at -1 because the expected result is 0: a call that left its output untouched
		// would otherwise go unnoticed.
		int value = -1, def = -1;
		EXPECT_TRUE(block.param("consoleType", value) && block.paramDefault("consoleType", def));
		EXPECT_EQ(value, 0);
		EXPECT_EQ(def, 0);
		using A = PropertiesDetail::Attribute;
		EXPECT_EQ(block.paramAttributes("consoleType"), (std::vector<A>{{"keys", "0,1,2"}, {"label", "Console"}, {"values", "None, Standard, IPython"}}));
		EXPECT_EQ(block.paramAttributes("startupScript"), (std::vector<A>{{"filter", "Python Script (*.py);;All Files (*)"}, {"label", "Startup Script"}}));
		EXPECT_EQ(block.paramAttribute("environments", "hidden"), std::optional<std::string>("true"));
		EXPECT_EQ(block.paramAttribute("lastInitializationCrashed", "hidden"), std::optional<std::string>("true"));
		EXPECT_TRUE(block.paramAttributes("activeEnvironment").empty());
	}

	TEST(PythonSettings, StoredAndLoadedAgain)
	{
		SettingsFolder here;
		{
			// This record ends with the block, before the second one is built. The second can
			// therefore know the three values only from what was stored, whether that happened in
			// setValue() or on destruction. dontModifySysPath is not set here and must come back
			// false.
			PythonSettings settings;
			settings.consoleType.setValue(PythonSettings::IPython);
			settings.startupScript.setValue(std::string("/opt/start.py"));
			settings.lastInitializationCrashed.setValue(true);
		}
		PythonSettings again;
		EXPECT_EQ(again.consoleType.value(), PythonSettings::IPython);
		EXPECT_EQ(again.startupScript.value(), "/opt/start.py");
		EXPECT_TRUE(again.lastInitializationCrashed);
		EXPECT_FALSE(again.dontModifySysPath);
	}

	TEST(PythonSettings, EnvironmentListRoundTrip)
	{
		SettingsFolder here;
		PythonSettings settings;
		// The lists are hard on a text form with separators: no entry at all, duplicates that must
		// survive, and commas, quotes and empty entries side by side. The last list has four
		// entries, two of them empty; losing the empty one at the end would give back three.
		const std::vector<std::vector<std::string>> lists = {
			{},
			{"/usr/bin/python3"},
			{"/a/python3", "/a/python3", "/b/libpython3.11.so"},
			{"/with, comma/python", "", "/with \"quotes\" and 'single'/python", ""},
		};
		for (const auto& list : lists)
		{
			settings.setEnvironmentsList(list);
			EXPECT_EQ(settings.environmentsList(), list);
			int changes = 0;
			// Connected only after the first write, so the counter sees the second write alone:
			// storing an equal list must not signal a change.
			auto connection = settings.environments.signalValueChanged.connect([&] { ++changes; });
			settings.setEnvironmentsList(list);
			EXPECT_EQ(changes, 0);
			// The slot refers to the counter of this pass. Left connected, it would be called by a
			// write of the next pass, when that counter no longer exists.
			connection->disconnect();
		}
	}

	TEST(PythonSettings, MigrationRunsOnce)
	{
		SettingsFolder here;
		// The stream is a temporary, closed at the end of this statement, so the file is complete
		// when the migration reads it. The same key stands in two sections, which shows that the
		// one in [Python] is taken, and unknownKey shows that a key without a parameter does not
		// make the migration fail.
		std::ofstream(here.folder / "legacy.ini") << "[Other]\nstartupScript=/wrong.py\n[Python]\nstartupScript=/old/start.py\nunknownKey=1\n";
		EXPECT_EQ(SettingsMigration::version("Kestrion::PythonSettings"), 0);
		EXPECT_TRUE(SettingsMigration::migrateQt<PythonSettings>("Python"));
		EXPECT_EQ(SettingsMigration::version("Kestrion::PythonSettings"), 1);
		EXPECT_EQ(PythonSettings().startupScript.value(), "/old/start.py");
		{
			// A value that differs from the legacy one makes a second run visible: had it copied
			// the file again, the script would be back at /old/start.py instead of /new.py.
			PythonSettings settings;
			settings.startupScript.setValue(std::string("/new.py"));
		}
		EXPECT_FALSE(SettingsMigration::migrateQt<PythonSettings>("Python"));
		EXPECT_EQ(PythonSettings().startupScript.value(), "/new.py");
	}

	// --- detection, in a child process: the loader reads its search path when the process starts

	TEST(PythonDetection, ProbesTwentyNamesNewestFirst)
	{
		TempFolder libraries;
		std::vector<std::string> expected;
		// The loops nest in the order the detection has to report: version, then "m" before none,
		// then the bare name before ".1". Five versions, two ABI tags and two suffixes give 20
		// paths, starting with libpython3.14m.so, libpython3.14m.so.1, libpython3.14.so and
		// libpython3.14.so.1.
		for (const char* version : {"3.14", "3.13", "3.12", "3.11", "3.10"})
			for (const char* abi : {"m", ""})
				for (const char* suffix : {"", ".1"})
				{
					const std::string path = libraries / (std::string("libpython") + version + abi + ".so" + suffix);
					Kestrion::Test::copyStub(path);
					expected.push_back(path);
				}
		// One version below and one above the probed range. The exact comparison further down
		// fails if either is listed.
		Kestrion::Test::copyStub(libraries / "libpython3.9.so");
		Kestrion::Test::copyStub(libraries / "libpython3.15.so");
		TempFolder settings;
		auto child = Kestrion::Test::runScenario("detect", {{"KESTRION_SETTINGS_DIR", settings.path()}, {"LD_LIBRARY_PATH", libraries.path()}});
		ASSERT_EQ(child.exitCode, 0) << child.output;
		std::string list;
		for (const auto& e : expected)
			list += e + "\n";
		EXPECT_EQ(child.values["environments"], list);
		EXPECT_EQ(child.values["active"], expected.front());
	}

	TEST(PythonDetection, NewerStubsBeforeTheSystemLibraryAndAStoredChoiceStays)
	{
		TempFolder libraries;
		Kestrion::Test::copyStub(libraries / "libpython3.13.so");
		Kestrion::Test::copyStub(libraries / "libpython3.13.so.1");
		struct Case
		{
			std::string stored;
			std::string active;
		};
		// With an empty stored choice the first library found is expected. A stored one stays,
		// even though /kept/python3 is not among the libraries found.
		for (const Case& c : {Case{"", libraries / "libpython3.13.so"}, Case{"/kept/python3", "/kept/python3"}})
		{
			TempFolder settings;
			{
				ScopedEnv env("KESTRION_SETTINGS_DIR", settings.path());
				PythonSettings().activeEnvironment.setValue(c.stored);
			}
			auto child = Kestrion::Test::runScenario("detect", {{"KESTRION_SETTINGS_DIR", settings.path()}, {"LD_LIBRARY_PATH", libraries.path()}});
			ASSERT_EQ(child.exitCode, 0) << child.output;
			std::vector<std::string> found;
			std::istringstream lines(child.values["environments"]);
			for (std::string line; std::getline(lines, line);)
				found.push_back(line);
			ASSERT_EQ(found.size(), 4u) << child.values["environments"];
			EXPECT_EQ(found[0], libraries / "libpython3.13.so");
			EXPECT_EQ(found[1], libraries / "libpython3.13.so.1");
			EXPECT_TRUE(std::filesystem::equivalent(found[2], "/usr/lib/x86_64-linux-gnu/libpython3.11.so")) << found[2];
			EXPECT_TRUE(std::filesystem::equivalent(found[3], "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1")) << found[3];
			EXPECT_EQ(child.values["active"], c.active);
		}
	}

	// --- the settings page, drawn offscreen

	void ensureApplication()
	{
		// Kept for the whole process: the offscreen platform's screen is freed by nothing once the
		// application object is gone.
		static int argc = 1;
		// QApplication takes argc by reference, and both it and the argument strings must stay
		// valid as long as the application lives. The application is not deleted here, hence
		// static storage.
		static char name[] = "test_python";
		static char* argv[] = {name, nullptr};
		if (!QApplication::instance())
			new QApplication(argc, argv);
	}

	class PythonSettingsPage : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { ensureApplication(); }

		void SetUp() override
		{
			// A registered page stays known to the dialog beyond one test. The registration is
			// therefore made only if no page can be created, and the second call has to succeed
			// after it.
			m_page = SettingsDialog::createPage("Kestrion::PythonSettings");
			if (!m_page)
			{
				SettingsDialog::addCustomSettingsWidget<PythonSettings, PythonSettingsWidget>();
				m_page = SettingsDialog::createPage("Kestrion::PythonSettings");
			}
			ASSERT_TRUE(m_page);
			m_python = dynamic_cast<PythonSettingsWidget*>(m_page.get());
			ASSERT_TRUE(m_python);
			// Starts from the complete block with its attributes and overwrites two values. The
			// tests count on the result: three entries, with the active one at index 1.
			Properties block("Kestrion::PythonSettings");
			PythonSettings().configuration(&block);
			block.setParam("activeEnvironment", std::string("/usr/bin/python3.11"));
			block.setParam("environments", std::vector<std::string>{"/opt/venv/bin/python3", "/usr/bin/python3.11", "/usr/lib/libpython3.11.so"});
			m_page->configure(&block);
			// QWidget::isVisible() is true only if the parents are shown too, so noticeShown()
			// would stay false on a hidden page.
			m_page->show();
		}

		// The chooser is a static member that add() replaces. Putting it back keeps the fake one
		// from answering in later tests.
		void TearDown() override { ActiveEnvironmentControl::s_chooseFile = m_defaultChooser; }

		QComboBox* combo() const { return m_python->control()->comboBox(); }
		bool noticeShown() const { return m_python->noticeLabel()->isVisible(); }
		void add(const QString& answer)
		{
			// The answer is captured by value because the lambda stays in the static member after
			// add() has returned. An empty answer plays a dialog that was cancelled.
			ActiveEnvironmentControl::s_chooseFile = [answer](QWidget*, const QString& caption, const QString&, const QString& filter) {
				EXPECT_EQ(caption, "Select Python Interpreter");
				EXPECT_EQ(filter, "Python Interpreter (python*);;Shared libraries (*.so*);;All Files (*)");
				return answer;
			};
			QTest::mouseClick(m_python->control()->addButton(), Qt::LeftButton);
		}
		void remove() { QTest::mouseClick(m_python->control()->removeButton(), Qt::LeftButton); }
		std::vector<std::string> items() const
		{
			std::vector<std::string> out;
			for (int i = 0; i < combo()->count(); ++i)
				out.push_back(combo()->itemText(i).toStdString());
			return out;
		}

		ActiveEnvironmentControl::FileChooser m_defaultChooser = ActiveEnvironmentControl::s_chooseFile;
		SettingsFolder m_settings;
		std::unique_ptr<SettingsDialog::CustomSettingsWidget> m_page;
		PythonSettingsWidget* m_python = nullptr;
	};

	TEST_F(PythonSettingsPage, OpensOnTheStoredChoiceAndAsksForARestartOnlyWhenItChanges)
	{
		EXPECT_EQ(combo()->currentText(), "/usr/bin/python3.11");
		EXPECT_FALSE(noticeShown());
		EXPECT_EQ(m_python->noticeLabel()->text(), "A restart of the software is required for the changes to take effect.");
		EXPECT_EQ(m_python->noticeLabel()->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
		EXPECT_NE(m_python->noticeLabel()->styleSheet().indexOf("font-weight: bold"), -1);
		EXPECT_EQ(m_python->noticeLabel()->font().bold() || m_python->noticeLabel()->styleSheet().contains("bold"), true);
		combo()->setCurrentIndex(2);
		EXPECT_TRUE(noticeShown());
		combo()->setCurrentIndex(1);
		EXPECT_FALSE(noticeShown());
		// The hidden record keys get no editor; the others do.
		EXPECT_EQ(m_python->propertiesWidget()->editor("environments"), nullptr);
		EXPECT_NE(m_python->propertiesWidget()->editor("startupScript"), nullptr);
		// The console is chosen by name and stored as its number; the flag is a check box.
		QComboBox* console = m_python->propertiesWidget()->choiceBox("consoleType");
		ASSERT_NE(console, nullptr);
		ASSERT_EQ(console->count(), 3);
		EXPECT_EQ(console->itemText(0), "None");
		EXPECT_EQ(console->itemText(2), "IPython");
		QCheckBox* sysPath = m_python->propertiesWidget()->checkBox("dontModifySysPath");
		ASSERT_NE(sysPath, nullptr);
		EXPECT_EQ(m_python->propertiesWidget()->editor("dontModifySysPath"), nullptr);
		console->setCurrentIndex(2);
		sysPath->setChecked(true);
		Properties applied;
		// Follows the values all the way: from the editors into applied, from there into a record,
		// and from the record into read. The console chosen as the third name must arrive as its
		// number and the ticked box as "1".
		m_page->configuration(&applied);
		PythonSettings record;
		record.configure(&applied);
		Properties read;
		record.configuration(&read);
		EXPECT_EQ(read.paramText("consoleType").value_or(""), std::to_string(int(PythonSettings::IPython)));
		EXPECT_EQ(read.paramText("dontModifySysPath").value_or(""), "1");
	}

	TEST_F(PythonSettingsPage, AddAndRemove)
	{
		add("");
		EXPECT_EQ(items().size(), 3u);
		add("/home/u/env/bin/python3");
		EXPECT_EQ(items().back(), "/home/u/env/bin/python3");
		EXPECT_EQ(combo()->currentIndex(), 3);
		EXPECT_TRUE(noticeShown());
		// The path is already entry 0, and the list still grows from four to five entries. The
		// first of the two equal ones is selected, so the following remove() takes index 0 and the
		// copy at the end stays.
		add("/opt/venv/bin/python3");
		EXPECT_EQ(items().size(), 5u);
		EXPECT_EQ(combo()->currentIndex(), 0) << "a duplicate selects its first occurrence";
		remove();
		EXPECT_EQ(items(), (std::vector<std::string>{"/usr/bin/python3.11", "/usr/lib/libpython3.11.so", "/home/u/env/bin/python3", "/opt/venv/bin/python3"}));
		EXPECT_EQ(combo()->currentIndex(), 0);
		while (!items().empty())
			remove();
		EXPECT_FALSE(m_python->control()->removeButton()->isEnabled());
		Properties applied;
		m_page->configuration(&applied);
		std::string active = "unset";
		EXPECT_TRUE(applied.param("activeEnvironment", active));
		EXPECT_EQ(active, "");
		std::vector<std::string> list{"unset"};
		EXPECT_TRUE(applied.param("environments", list));
		EXPECT_TRUE(list.empty());
	}

	TEST_F(PythonSettingsPage, ApplyWritesTheChoiceAndTheListInDisplayOrder)
	{
		add("/home/u/env/bin/python3");
		combo()->setCurrentIndex(2);
		Properties applied;
		m_page->configuration(&applied);
		std::string active;
		EXPECT_TRUE(applied.param("activeEnvironment", active));
		EXPECT_EQ(active, "/usr/lib/libpython3.11.so");
		std::vector<std::string> list;
		EXPECT_TRUE(applied.param("environments", list));
		EXPECT_EQ(list, (std::vector<std::string>{"/opt/venv/bin/python3", "/usr/bin/python3.11", "/usr/lib/libpython3.11.so", "/home/u/env/bin/python3"}));
		EXPECT_EQ(int(applied.paramType("environments")), 1);
		// A record configured with the applied block keeps the list.
		PythonSettings record;
		record.configure(&applied);
		EXPECT_EQ(record.environmentsList(), list);
	}
}

namespace
{
	using namespace Kestrion;

	// The page remembers the first non-empty stored choice it is shown, and compares against it.
	TEST(PythonSettingsPageStart, RemembersTheFirstStoredChoice)
	{
		ensureApplication();
		PythonSettingsWidget page;
		Properties block;
		block.setParam("environments", std::vector<std::string>{"/a/python3", "/b/python3"});
		// An empty choice is not kept as the one to compare with, and a null block is accepted in
		// between; /b/python3, given next, is the first that counts.
		block.setParam("activeEnvironment", std::string());
		page.configure(&block);
		page.configure(nullptr);
		block.setParam("activeEnvironment", std::string("/b/python3"));
		page.configure(&block);
		page.show();
		EXPECT_EQ(page.control()->activeEnvironment(), "/b/python3");
		page.control()->setActiveEnvironment("/a/python3");
		EXPECT_TRUE(page.noticeLabel()->isVisible());
		// The block now says /a/python3, but /b/python3 remains the value to compare with.
		// Selecting /b/python3 therefore hides the notice; had the new block replaced that value,
		// the notice would show.
		block.setParam("activeEnvironment", std::string("/a/python3"));
		page.configure(&block);
		page.control()->setActiveEnvironment("/b/python3");
		EXPECT_FALSE(page.noticeLabel()->isVisible()) << "compared with the first stored choice";
	}
}
