#!/usr/bin/env bash
# Installs the Debian packages that building and testing zqdd need, when any is missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev
      liblz4-dev libxxhash-dev libmbedtls-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
      xxhash qemu-utils python3 python3-crcmod python3-cryptography python3-cryptography-vectors python3-xxhash fdisk parted gdisk crudini clang libclang-rt-14-dev
      # log outputs
      tshark rsyslog openssl
      # VMDK readers
      python3-libvmdk libvmdk-utils
      # proxies and network peers
      microsocks dante-server tinyproxy socat
      # image libraries loaded at run time and their tools
      libewf2 ewf-tools libvhdi1 libvhdi-utils libsmraw1 libsmraw-utils libqcow1 libqcow-utils libvmdk1
      # URL input peers: web, ftp, ftps, sftp and scp servers
      lighttpd vsftpd python3-pyftpdlib python3-asyncssh openssh-client
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  # tshark asks whether non-root users may capture: answer no without a prompt.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
