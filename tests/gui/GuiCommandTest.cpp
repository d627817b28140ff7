#include "data/ConeBeamRegistrations.h"
#include "host/lib/KestrionFile.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/host/app/ProgramRun.h"

#include <QImage>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Kestrion::Test
{
	TEST(GuiCommand, ScreenshotShowsTheInputsTrajectoryWithoutAScreen)
	{
		static const bool registered = [] {
			CT::registerConeBeamDataComponents();
			return true;
		}();
		(void)registered;
		const auto dir = std::filesystem::temp_directory_path() / ("kestrion-gui-" + std::to_string(::getpid()));
		std::filesystem::create_directories(dir);
		auto set = circularSet(36, 16, 12);
		std::string error;
		ASSERT_TRUE(KestrionFile::save((dir / "scan.kdat").string(), {set.get()}, nullptr, &error)) << error;

		const auto shot = dir / "shot.png";
		// Qt's offscreen platform and fontconfig keep a few objects to the end of the process; the
		// leak checker is off for this child (this test program checks its own widgets).
		const ProgramResult result = runKestrion(dir, "gui --input '" + (dir / "scan.kdat").string() + "' --screenshot '" + shot.string() + "'",
												 "env -u DISPLAY QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_odr_violation=0:detect_leaks=0");
		EXPECT_EQ(result.status, 0) << result.err;
		const QImage picture(QString::fromStdString(shot.string()));
		ASSERT_FALSE(picture.isNull());
		// Detector outlines of frames other than the focus frame are pale cyan; nothing else in the
		// window has that colour.
		int paleCyan = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
			{
				const QRgb p = picture.pixel(x, y);
				paleCyan += qRed(p) > 100 && qRed(p) < 160 && qGreen(p) > 230 && qBlue(p) > 230;
			}
		EXPECT_GT(paleCyan, 100);

		const ProgramResult wrong = runKestrion(dir, "run CT.SheppLogan --screenshot x.png");
		EXPECT_EQ(wrong.status, 2);
		EXPECT_NE(wrong.err.find("--screenshot belongs to gui"), std::string::npos);
		std::filesystem::remove_all(dir);
	}
}
