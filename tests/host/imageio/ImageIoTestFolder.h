/*
 * A gtest fixture that makes an empty directory before each test body and turns bare file names
 * into paths inside it.
 */
#pragma once
// A private folder per test for the image I/O tests, removed afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace Kestrion::TestSupport
{
	class ImageIoTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The process id keeps test programs running at the same time apart.
			m_dir = std::filesystem::temp_directory_path() /
				("kestrion_imageio_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			// A crashed run skips TearDown, and its process id can be reused.
			std::filesystem::remove_all(m_dir);
			std::filesystem::create_directories(m_dir);
		}
		void TearDown() override { std::filesystem::remove_all(m_dir); }

		std::string path(const std::string& name) const { return (m_dir / name).string(); }

		std::filesystem::path m_dir;
	};
}
