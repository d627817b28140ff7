#include "tests/gui/GuiTestSupport.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "tests/support/Images.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	namespace
	{
		/// Widgets need one application object, made on the main thread before any test runs.
		class QtEnvironment : public testing::Environment
		{
		public:
			void SetUp() override
			{
				qputenv("QT_QPA_PLATFORM", "offscreen");
				static int argc = 1;
				static char name[] = "test_gui";
				static char* argv[] = {name, nullptr};
				// Kept to the end of the process: the offscreen platform of Qt 5 leaks its screen
				// objects when the application is destroyed, while a live application is reachable.
				application = new QApplication(argc, argv);
			}

			static inline QApplication* application = nullptr;
		};

		[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);
	}

	std::unique_ptr<SharedImageSet> circularSet(int frames, int width, int height)
	{
		auto set = TestSupport::makeSet<float>(frames, width, height, 1, 1, [](int, int x, int, int, int) { return double(x + 1); });
		CT::Utils::makeConeBeamData(*set);
		CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(*set)->geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = 300.0;
		g.detSizeY = 200.0;
		g.angleRange = 360.0;
		return set;
	}
}

/// Fontconfig keeps its configuration to the end of the process and LeakSanitizer reports it; the
/// widgets' text layout loads it on first use.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
