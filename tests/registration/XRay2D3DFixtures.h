#pragma once
// Small scenes for the X-ray 2D/3D registration: blank shots of a small phantom, for the tests of
// levels, history and configuration that render nothing of interest.
#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/registration/RegistrationFixtures.h"

#include <memory>

namespace Kestrion::CT::RegistrationTest
{
	class XRay2D3DFixture : public RegistrationFixture
	{
	protected:
		void SetUp() override
		{
			RegistrationFixture::SetUp();
			m_volume = phantom(16, 90.0);
			m_shots = blankShots({{32, 32}, {32, 32}});
			ASSERT_TRUE(m_volume && m_shots);
		}

		std::unique_ptr<XRay2D3DRegistrationAlgorithm> make() { return std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume); }

		std::unique_ptr<SharedImageSet> m_volume;
		std::unique_ptr<SharedImageSet> m_shots;
	};
}
